#include "docs/man_page.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

#include "cli/argparse.h"
#include "common/strings.h"

namespace nuv::docs {

namespace {

// Takes plain text and escapes it here, so a caller must not escape it first. The closing \fR goes
// back to roman, not to the font before, so bold and italic do not nest.
std::string bold(std::string_view text) { return "\\fB" + roff_escape(text) + "\\fR"; }
std::string italic(std::string_view text) { return "\\fI" + roff_escape(text) + "\\fR"; }

// "-d DIR, --dir DIR" as the help shows it, set in bold and italics.
std::string invocation(const cli::Argument& a) {
  if (cli::is_positional(a)) return italic(cli::metavar_of(a));
  // The space belongs to the value, so a flag without one ends right after its name. The value is
  // repeated after every spelling of the option.
  const std::string value = cli::takes_value(a) ? " " + italic(cli::metavar_of(a)) : "";
  return join(a.flags, ", ", [&](const std::string& flag) { return bold(flag) + value; });
}

// The usage lines without their "usage: " label, continuation lines moved left to match.
std::string usage_of(const cli::ArgumentParser& parser) {
  const std::string label = "usage: ";
  std::string usage = parser.format_usage();
  // Usage text without the label is passed on untouched, since there is no label width to take off
  // the other lines.
  if (usage.rfind(label, 0) != 0) return usage;
  std::string out;
  std::size_t start = 0;
  while (start < usage.size()) {
    std::size_t end = usage.find('\n', start);
    if (end == std::string::npos) end = usage.size();
    std::string_view line(usage.data() + start, end - start);
    // The label is 7 characters wide. In "usage: tool [-h]" a continuation line indented by 12
    // blanks keeps 5 and still lines up under "[-h]". A line with text in its first 7 columns is
    // left alone, so nothing but blanks is cut, and one shorter than 7 blanks becomes empty.
    if (start == 0) line.remove_prefix(label.size());
    else if (line.substr(0, label.size()).find_first_not_of(' ') == std::string_view::npos)
      line.remove_prefix(std::min(line.size(), label.size()));
    out += std::string(line) + "\n";
    // Steps over the newline. When the last line has none, this goes past the size and ends the
    // loop.
    start = end + 1;
  }
  return out;
}

// A preformatted block, as the help prints it.
std::string verbatim(std::string_view text) {
  // Between .nf and .fi roff keeps the line breaks. The newline before .fi is needed because a
  // request is read only at the start of a line.
  return ".PP\n.nf\n" + roff_escape(trim(text)) + "\n.fi\n";
}

// Lists one kind of argument, in the parser's order. An empty result tells section() to leave out
// the heading too.
std::string entries(const cli::ArgumentParser& parser, bool positional) {
  std::string out;
  for (const auto& a : parser.arguments()) {
    if (cli::is_positional(a) != positional) continue;
    // .TP takes the next line as the tag and what follows as its indented text, so the invocation
    // has to stay on one line.
    out += ".TP\n" + invocation(a) + "\n";
    const std::string help(trim(a.help));
    if (!help.empty()) out += roff_escape(help) + "\n";
  }
  return out;
}

// One parser's part of the page: what it is for, its usage, its arguments, its sub-commands.
std::string section(const cli::ArgumentParser& parser) {
  std::string out = ".SS " + bold(parser.prog()) + "\n";
  const std::string description(trim(parser.description()));
  if (!description.empty()) out += roff_escape(description) + "\n";
  out += verbatim(usage_of(parser));
  // .RS and .RE are added together with the entries, so the indentation is always closed again.
  if (const std::string p = entries(parser, true); !p.empty())
    out += ".PP\nPositional arguments:\n.RS\n" + p + ".RE\n";
  if (const std::string o = entries(parser, false); !o.empty())
    out += ".PP\nOptions:\n.RS\n" + o + ".RE\n";
  const auto subs = parser.subcommands();
  if (!subs.empty()) {
    std::string title = parser.subcommands_title();
    // toupper is undefined for a negative char, hence the cast to unsigned char. "commands"
    // becomes "Commands".
    if (!title.empty()) title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    out += ".PP\n" + roff_escape(title) + ":\n";
    if (const std::string help(trim(parser.subcommands_help())); !help.empty())
      out += roff_escape(help) + "\n";
    out += ".RS\n";
    // Just the name and short help go here; the arguments of a sub-command are in its own section,
    // which walk() provides for.
    for (const auto& sub : subs) out += ".TP\n" + bold(sub.name) + "\n" + roff_escape(sub.help) + "\n";
    out += ".RE\n";
  }
  return out;
}

// Depth first: "tool" comes before "tool get". The pointers are borrowed from the tree, which has
// to outlive the list.
void walk(const cli::ArgumentParser& parser, std::vector<const cli::ArgumentParser*>& out) {
  out.push_back(&parser);
  for (const auto& sub : parser.subcommands()) walk(*sub.parser, out);
}

// The hand-written sections that follow the commands.
constexpr std::string_view EXAMPLES = R"(.SH EXAMPLES
.TP
Download two files into the folder \fIdata\fR, with a token:
.nf
nuv\-client download \-t token.txt \-d data 0a1b2c3d\-... 4e5f6a7b\-...
.fi
.TP
Download every id of a manifest (a tab\-separated file with an \fBid\fR column):
.nf
nuv\-client download \-t token.txt \-d data \-m manifest.tsv
.fi
.TP
Resume: run the same command again. A big file continues from its partial file and state file:
.nf
nuv\-client download \-t token.txt \-d data \-m manifest.tsv
.fi
.TP
Unattended, for scripts and cron: no bars, no questions:
.nf
nuv\-client download \-q \-\-yes \-t token.txt \-d data \-m manifest.tsv
nuv\-client upload \-q \-\-resume \-t token.txt \-m upload.yml
.fi
.TP
Several machines share one manifest, each taking its own part (\fB\-\-shard\fR K/N):
.nf
# a Slurm job array of 8 tasks (sbatch \-\-array=1\-8)
nuv\-client download \-q \-\-shard "$SLURM_ARRAY_TASK_ID/8" \-m manifest.tsv \-d data
# a Kubernetes Indexed Job with completions: 8 (the index counts from 0)
nuv\-client download \-q \-\-shard "$((JOB_COMPLETION_INDEX + 1))/8" \-m manifest.tsv \-d data
# GNU parallel on one machine
parallel nuv\-client download \-q \-\-shard {}/4 \-m manifest.tsv \-d data ::: 1 2 3 4
.fi
)";

constexpr std::string_view FILES = R"(.SH FILES
.TP
.I ~/.config.kzm
Per-user settings in INI form, in the sections [download] and [upload]. A file given with
\fB\-\-config\fR overrides it, and options on the command line override both; the
\fBsettings\fR command shows the result. A section or key that no setting reads, and a
\fB\-\-config\fR file that cannot be read, are each named in a warning.
.TP
.I manifest.tsv
A download manifest (\fB\-m\fR; "\-" reads standard input): tab-separated text whose first
row names the columns; only the column \fBid\fR is read.
.TP
.I upload.yml
An upload manifest: YAML whose list \fBfiles\fR holds one entry per file with \fBid\fR,
\fBproject_id\fR and \fBlocal_file_path\fR or \fBfile_name\fR.
.TP
.I DIR/ID/NAME.partial
A big file while it downloads. It takes its final name once every byte arrived and its MD5
matched the service's.
.TP
.I DIR/ID/logs/NAME.florn\fR, \fIDIR/ID/logs/NAME.florn\-journal
The chunks of a big file already written, from which the next run resumes. To start a
file over, delete its partial file and these two.
.TP
.I DIR/ID/logs/NAME.florn\-lock
Held while a client downloads the file, with that client's process id; a second client on the
same file leaves it alone. Removed when the download ends.
.TP
.I resume_MANIFEST
Beside the upload manifest (or \fIresume_ID\fR for ids given on the command line): the
unfinished multipart upload to continue. Delete it (or answer n) to start the upload over.
.TP
.I REPORT
The run report asked for with \fB\-\-report\fR \fIREPORT\fR (or \fBreport\fR in the
configuration file), on \fBdownload\fR and \fBupload\fR: JSON Lines, appended to (created
when missing, never through a symbolic link). Each requested file gets one record as soon as
its outcome is known: \fBtype\fR "file", \fBid\fR, \fBname\fR, \fBpath\fR,
\fBbytes\fR, \fBmd5_verified\fR, \fBattempts\fR, \fBseconds\fR and \fBstatus\fR
("ok", "already present" or "failed"; a failure adds \fBkind\fR: "refused", "not found",
"rejected", "checksum", "incomplete", "busy", "transport", "local I/O", "no space", "in use",
"interrupted" or "changed" (the local file changed while it was uploaded), and \fBmessage\fR; a
file uploaded adds \fBchecked\fR, what it was held to: "part MD5s", "object ETag", "file
unchanged"). One record of \fBtype\fR "summary" closes the run: \fBcommand\fR,
\fBfiles\fR, \fBok\fR, \fBfailed\fR, \fBalready_present\fR, \fBbytes\fR,
\fBseconds\fR and \fBexit_status\fR. Each record is written whole, so a killed run leaves
only whole lines.
)";

// .BR alternates bold and roman between its arguments; the quotes keep each comma and its space
// together as one roman argument.
constexpr std::string_view ENVIRONMENT = R"(.SH ENVIRONMENT
.TP
.B NO_COLOR
When set and not empty, the console output carries no colours.
.TP
.B ANSI_COLORS_DISABLED
When set, even to the empty text, the console output carries no colours.
.TP
.B TERM
The value \fBdumb\fR turns colours off as well.
.TP
.BR SSL_CERT_FILE ", " CURL_CA_BUNDLE ", " SSL_CERT_DIR
Certificate authorities to trust instead of the system's.
.TP
.BR https_proxy ", " http_proxy ", " no_proxy
The proxy for HTTPS and HTTP addresses, and the hosts reached without one.
.TP
.B HOME
Where the per-user settings file is looked for.
)";

constexpr std::string_view EXIT_STATUS = R"(.SH EXIT STATUS
.TP
.B 0
The command did what was asked.
.TP
.B 1
An error ended the command before its work was done: a manifest or resume file that cannot
be read, a download folder that cannot be written, a service that cannot be reached for the
versions, metadata or submission look-ups, a question that nobody can answer (pass
\fB\-\-yes\fR or \fB\-\-resume\fR). The message says what failed.
.TP
.B 2
Some files failed to download or upload (each is named), a related file or the annotations of
a downloaded file failed (each is named; the file itself is kept, and the same command fetches
what is missing), or the command line was wrong.
.TP
.B 130
The user interrupted the program (Ctrl\-C). What was done is kept for the next run.
.TP
.B 143
The program was stopped with SIGTERM. What was done is kept for the next run.
)";

}  // namespace

// Not to be applied twice: "a-b" gives "a\-b", and a second pass would give "a\e\-b".
std::string roff_escape(std::string_view text) {
  std::string out;
  // The start of the text counts as a line start even if the caller puts it mid-line; the \& added
  // then has no width and does not show.
  bool line_start = true;
  for (char c : text) {
    // A line that starts with "." or "'" would be read as a request.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    line_start = c == '\n';
  }
  return out;
}

std::string man_page(const cli::ArgumentParser& main, const std::string& version) {
  const std::string& name = main.prog();
  std::vector<const cli::ArgumentParser*> parsers;
  walk(main, parsers);

  std::string out;
  out += ".\\\" The manual page of " + name + ", generated from its command-line help.\n";
  // The empty argument is the date; without one, the same tree and version give the same page.
  out += ".TH " + roff_escape(name) + " 1 \"\" \"" + roff_escape(name + " " + version) +
         "\" \"User Commands\"\n";
  // The "name \- description" form on one line is what whatis and apropos index.
  out += ".SH NAME\n" + roff_escape(name) + " \\- " + roff_escape(trim(main.description())) + "\n";
  out += ".SH SYNOPSIS\n";
  // A command that merely groups others is left out of the synopsis but still gets its section
  // below. The main parser is recognised by its address and always kept.
  for (const auto* p : parsers)
    if (p == &main || p->subcommands().empty()) out += verbatim(usage_of(*p));
  out += ".SH DESCRIPTION\n" + roff_escape(name) +
         " moves data files to and from the NUV data service over HTTPS. Each command has "
         "its own options, listed below and shown by " + bold("-h") + " after the command.\n";
  out += ".SH COMMANDS\n";
  for (const auto* p : parsers) out += section(*p);
  // Appended without roff_escape, which would turn their requests and font changes into visible
  // text.
  for (std::string_view part : {EXAMPLES, FILES, ENVIRONMENT, EXIT_STATUS}) out += part;
  return out;
}

}  // namespace nuv::docs
