"""Installing: cmake --install into a scratch prefix, and the Debian package that CPack makes,
unpacked into a scratch root and run from there."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("NUV_BUILD_DIR", "")
INSTALLED = [
    "bin/nuv-client",
    "share/man/man1/nuv-client.1",
    "share/bash-completion/completions/nuv-client",
    "share/zsh/vendor-completions/_nuv-client",
    "share/doc/nuv-client/README.md",
]
# Runtime libraries the binary links; each must be a dependency of the package.
RUNTIME_PACKAGES = ["libcurl4", "libssl3", "libarchive13", "libxml2", "libyaml-cpp0", "libxxhash0"]


def run(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


@unittest.skipUnless(os.path.isfile(os.path.join(BUILD, "CPackConfig.cmake")),
                     "NUV_BUILD_DIR is not set to a configured build folder")
class InstallTest(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def check_tree(self, root):
        for path in INSTALLED:
            self.assertTrue(os.path.isfile(os.path.join(root, path)), path)
        binary = os.path.join(root, "bin/nuv-client")
        self.assertTrue(os.access(binary, os.X_OK))
        version = run(binary, "--version")
        self.assertEqual((version.returncode, version.stdout), (0, "2.0.0\n"), version.stderr)
        help_ = run(binary, "download", "-h", env={**os.environ, "HOME": self.tmp})
        self.assertEqual(help_.returncode, 0, help_.stderr)
        self.assertTrue(help_.stdout.startswith("usage: nuv-client download"), help_.stdout)
        self.assertIn("--manifest", help_.stdout)
        with open(os.path.join(root, "share/man/man1/nuv-client.1")) as f:
            self.assertIn(".SH SYNOPSIS", f.read())

    def test_cmake_install_into_a_scratch_prefix(self):
        prefix = os.path.join(self.tmp, "prefix")
        result = run("cmake", "--install", BUILD, "--prefix", prefix, "--strip")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.check_tree(prefix)
        if shutil.which("readelf"):   # what the README's install command promises
            sections = run("readelf", "-S", "-W", os.path.join(prefix, "bin", "nuv-client")).stdout
            self.assertIn(".text", sections)
            self.assertNotIn(".symtab", sections)
            self.assertNotIn(".debug_info", sections)

    def test_debian_package_unpacks_and_runs(self):
        if not (shutil.which("cpack") and shutil.which("dpkg-deb")):
            self.fail("cpack and dpkg-deb are needed; scripts/install-deps.sh installs them")
        out = os.path.join(self.tmp, "package")
        result = run("cpack", "-G", "DEB", "-B", out, "--config",
                     os.path.join(BUILD, "CPackConfig.cmake"), cwd=BUILD)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))

        fields = run("dpkg-deb", "--field", debs[0], "Package", "Version", "Depends").stdout
        self.assertIn("Package: nuv-client\n", fields)
        self.assertIn("Version: 2.0.0\n", fields)
        depends = fields.split("Depends:", 1)[1]
        for package in RUNTIME_PACKAGES:
            self.assertIn(package, depends)
        self.assertNotIn("-dev", depends)
        self.assertNotIn("gtest", depends)

        root = os.path.join(self.tmp, "root")
        result = run("dpkg", "-x", debs[0], root)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_tree(os.path.join(root, "usr"))


SOURCE = os.environ.get("NUV_SOURCE_DIR", "")
# Packages that only an adapter of some header library would need: never for this build.
CASCADE = re.compile(r"^(qt|libqt|libpoco|libmariadb|libvulkan|mariadb)")


def install_deps_packages():
    with open(os.path.join(SOURCE, "scripts", "install-deps.sh")) as f:
        text = f.read()
    body = text[text.index("PACKAGES=(") + len("PACKAGES=("):]
    body = body[:body.index("\n)")]
    return [word for line in body.splitlines() for word in line.split("#")[0].split()]


@unittest.skipUnless(SOURCE and shutil.which("apt-cache"), "needs NUV_SOURCE_DIR and apt-cache")
class BuildDependenciesTest(unittest.TestCase):
    def test_set_up_pulls_in_no_cascade(self):
        packages = install_deps_packages()
        self.assertIn("libcurl4-openssl-dev", packages)   # the list was read
        result = run("apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                     "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *packages)
        self.assertEqual(result.returncode, 0, result.stderr)
        closure = {line.strip() for line in result.stdout.splitlines() if not line.startswith(" ")}
        self.assertIn("libcurl4", closure)
        self.assertEqual(sorted(p for p in closure if CASCADE.match(p)), [])


if __name__ == "__main__":
    unittest.main()
