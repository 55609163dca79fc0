"""The manual page and the shell completion made at build time: they say what -h says."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import Service, run_client, write_token

DOCS = os.environ.get("NUV_DOCS_DIR", "")
MAN = os.path.join(DOCS, "nuv-client.1")
BASH = os.path.join(DOCS, "nuv-client.bash")
ZSH = os.path.join(DOCS, "_nuv-client")

COMMANDS = [[], ["download"], ["upload"], ["settings"], ["settings", "download"],
            ["settings", "upload"]]


def words(text):
    return " ".join(text.split())


def man_text():
    """The page's text with roff's font changes and escapes taken out."""
    with open(MAN) as f:
        source = f.read()
    text = re.sub(r"\\f[BIR]", "", source)
    text = text.replace("\\-", "-").replace("\\&", "").replace("\\e", "\\")
    return words(re.sub(r"(?m)^\.\S*", " ", text))


def help_entries(help_text):
    """(invocation, help) of every argument listed in a -h output."""
    entries = []
    for line in help_text.splitlines():
        if re.match(r"^  \S", line) and not line.startswith("  {"):
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            entries.append([parts[0], parts[1] if len(parts) > 1 else ""])
        elif re.match(r"^\s{20,}\S", line) and entries:
            entries[-1][1] = (entries[-1][1] + " " + line.strip()).strip()
    return entries


@unittest.skipUnless(os.path.isfile(MAN), "NUV_DOCS_DIR does not hold the built documents")
class ManPageTest(unittest.TestCase):
    def test_every_argument_of_every_help_is_on_the_page(self):
        page = man_text()
        for command in COMMANDS:
            with self.subTest(command=command):
                result = run_client(command + ["-h"])
                self.assertEqual(result.returncode, 0, result.stderr)
                entries = help_entries(result.stdout)
                self.assertGreaterEqual(len(entries), 2, result.stdout)
                for invocation, help_text in entries:
                    self.assertIn(words(invocation), page)
                    self.assertIn(words(help_text), page)
                usage = result.stdout.split("\n\n")[0][len("usage: "):]
                self.assertIn(words(usage), page)

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_roff_is_clean(self):
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", MAN],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        rendered = subprocess.run(["groff", "-man", "-Tascii", "-P-c", MAN],
                                  capture_output=True, text=True).stdout
        rendered = re.sub(".\b", "", rendered)
        self.assertIn("nuv-client download", rendered)
        # Option names stay plain hyphens, so they can be copied from the page.
        self.assertIn("--no-segment-md5sums", rendered)


@unittest.skipUnless(os.path.isfile(BASH), "NUV_DOCS_DIR does not hold the built documents")
class BashCompletionTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = tmp.name
        os.mkdir(os.path.join(self.dir, "downloads"))
        for name in ("manifest.tsv", "token.txt"):
            open(os.path.join(self.dir, name), "w").close()

    def complete(self, *line):
        """What bash offers for the last word of `line` (the words typed so far)."""
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
                  '_nuv_client; printf "%s\\n" "${COMPREPLY[@]}"')
        result = subprocess.run(["bash", "-c", script, "bash", BASH, "nuv-client", *line],
                                capture_output=True, text=True, cwd=self.dir)
        self.assertEqual(result.stderr, "")
        return sorted(w for w in result.stdout.splitlines() if w)

    def test_completes_commands_options_and_paths(self):
        cases = [
            (("",), ["download", "settings", "upload"]),
            (("--",), ["--help", "--version"]),
            (("settings", ""), ["download", "upload"]),
            (("download", "--no-f"), ["--no-file-md5sum"]),
            (("upload", "--up"), ["--upload-id", "--upload-part-size"]),
            (("download", "-d", ""), ["downloads"]),            # folders only
            (("download", "--dir", "do"), ["downloads"]),
            (("upload", "-m", "m"), ["manifest.tsv"]),          # any file
            (("download", "--token-file", "t"), ["token.txt"]),
            (("download", "--log-file", "d"), ["downloads"]),
            (("download", "-s", ""), []),                       # a value nobody can guess
            (("download", "FILE_ID", ""), []),                  # ids are the user's to type
            # --config is taken anywhere, and its value is never a command.
            (("--config", "settings", ""), ["download", "settings", "upload"]),
            (("--config", "m"), ["manifest.tsv"]),
            (("download", "-d", "settings", "--lat"), ["--latest"]),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(*line), want)

    def test_every_option_of_the_help_is_offered(self):
        for command in COMMANDS:
            with self.subTest(command=command):
                help_text = run_client(command + ["-h"]).stdout
                options = set(re.findall(r"(?m)(?:^  |, )(-{1,2}[\w-]+)", help_text))
                self.assertTrue(options)
                self.assertTrue(options <= set(self.complete(*command, "-")),
                                options - set(self.complete(*command, "-")))


@unittest.skipUnless(os.path.isfile(ZSH), "NUV_DOCS_DIR does not hold the built documents")
class ZshCompletionTest(unittest.TestCase):
    def test_loads_into_the_completion_system(self):
        if not shutil.which("zsh"):
            self.fail("zsh is not installed; scripts/install-deps.sh installs it")
        self.assertEqual(subprocess.run(["zsh", "-n", ZSH]).returncode, 0)
        with tempfile.TemporaryDirectory() as tmp:
            script = ('fpath=("$1" $fpath); autoload -Uz compinit; compinit -u -d "$2/dump"; '
                      'print -r -- "$_comps[nuv-client]"; autoload +X _nuv-client; '
                      'whence -w _nuv-client')
            result = subprocess.run(["zsh", "-f", "-c", script, "zsh", DOCS, tmp],
                                    capture_output=True, text=True)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout.splitlines(), ["_nuv-client", "_nuv-client: function"])


README = os.path.join(os.environ.get("NUV_SOURCE_DIR", ""), "README.md")


def readme_block(after):
    """The first indented block of the README after the text `after`, unindented."""
    with open(README) as f:
        text = f.read()
    lines = text[text.index(after):].splitlines()
    block, started = [], False
    for line in lines[1:]:
        if line.startswith("    "):
            block.append(line[4:])
            started = True
        elif started and line.strip():
            break
    return "\n".join(block).rstrip("\n") + "\n"


@unittest.skipUnless(os.path.isfile(README), "NUV_SOURCE_DIR does not name the source tree")
class ReadmeManifestsTest(unittest.TestCase):
    """The README's manifest examples, read by the client itself."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def test_download_manifest_example(self):
        text = readme_block("A download manifest (`manifest.tsv`)")
        self.assertIn("\t", text)   # the example keeps its tabs
        ids = [line.split("\t")[0] for line in text.splitlines()[1:]]
        self.assertEqual(len(ids), 2, text)
        with open(os.path.join(self.tmp, "manifest.tsv"), "w") as f:
            f.write(text)
        with Service(self.tmp) as svc:
            for n, file_id in enumerate(ids):
                svc.add_file(file_id, data=b"data %d\n" % n, name="f%d.txt" % n)
            for how, args, stdin in (("file", ["-m", "manifest.tsv"], None),
                                     ("standard input", ["-m", "-"], text)):
                with self.subTest(how):
                    out = os.path.join(self.tmp, how.replace(" ", "-"))
                    result = run_client(["download", "-s", svc.url, "-d", out, *args],
                                        cwd=self.tmp, env=svc.env(), input=stdin, timeout=60)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertIn("Successfully downloaded: 2\n", result.stdout)
                    for n, file_id in enumerate(ids):
                        with open(os.path.join(out, file_id, "f%d.txt" % n), "rb") as f:
                            self.assertEqual(f.read(), b"data %d\n" % n)

    def test_upload_manifest_example(self):
        text = readme_block("An upload manifest (`upload.yml`)")
        with open(os.path.join(self.tmp, "upload.yml"), "w") as f:
            f.write(text)
        ids = re.findall(r"(?m)^- id: (\S+)$", text)
        self.assertEqual(len(ids), 2, text)
        local = re.search(r"(?m)^  local_file_path: (\S+)$", text).group(1)
        name = re.search(r"(?m)^  file_name: (\S+)$", text).group(1)
        os.makedirs(os.path.join(self.tmp, os.path.dirname(local)), exist_ok=True)
        contents = {ids[0]: (local, b"first file\n"), ids[1]: (name, b"second file\n")}
        for path, data in contents.values():
            with open(os.path.join(self.tmp, path), "wb") as f:
                f.write(data)
        token = write_token(os.path.join(self.tmp, "token"), "tok")
        with Service(self.tmp, token="tok") as svc:
            for file_id, (path, _) in contents.items():
                svc.set_submission(file_id, project_id="PROG-PROJ", file_name=os.path.basename(path))
            result = run_client(["upload", "-t", token, "-s", svc.url, "-m", "upload.yml"],
                                cwd=self.tmp, env=svc.env(), timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            for file_id, (_, data) in contents.items():
                self.assertEqual(svc.uploaded(file_id), data)


if __name__ == "__main__":
    unittest.main()
