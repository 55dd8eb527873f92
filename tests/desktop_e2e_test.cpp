// The converter as the Linux desktop gets it: installed with
// `cmake --install` into a temporary prefix, and unpacked from the Debian
// package. Both trees go through the same table of checks, with the
// desktop's own tools: the type lookup, the entry validator, the default
// programs, the man pages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_support.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const char kSystemDataDirs[] = "/usr/local/share:/usr/share";

// A man page as man(1) renders it, in lines long enough that no phrase is
// broken, with runs of blanks made one.
test::RunResult RenderManPage(const std::string& page) {
  test::RunOptions options;
  options.env = {"MANWIDTH=400", "LC_ALL=C.UTF-8"};
  test::RunResult man = desktop::RunTool("man", {"--warnings", "-l", page}, options);
  std::string text;
  for (char c : man.output) {
    if (c == ' ' && !text.empty() && text.back() == ' ') continue;
    text += c;
  }
  man.output = text;
  return man;
}

// A tree of installed files, and the converter's path as its files name it.
struct Tree {
  const char* name;
  std::string prefix;     // where the tree's files are
  std::string converter;  // the path the desktop files name
};

class Trees {
 public:
  static Trees& Get() {
    static Trees trees;
    return trees;
  }
  test::TempDir dir;
  std::string deb;          // the programs' package file
  std::string library_deb;  // libkvd1's, and libkvd-dev's
  std::string dev_deb;
  std::string install_log;  // what went wrong making them
  std::vector<Tree> list;

 private:
  Trees() {
    const std::string build = KVD_BUILD_DIR;
    const test::RunResult install = desktop::RunTool("cmake", {"--install", build, "--prefix", dir / "tree"});
    install_log += install.output + install.error;
    const test::RunResult pack =
        desktop::RunTool("cpack", {"-G", "DEB", "--config", build + "/CPackConfig.cmake", "-B", dir / "package"});
    install_log += pack.output + pack.error;
    for (const std::string& name : test::ListDir(dir / "package")) {
      if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".deb") != 0) continue;
      if (name.rfind("kvd_", 0) == 0) deb = dir / "package/" + name;
      if (name.rfind("libkvd1_", 0) == 0) library_deb = dir / "package/" + name;
      if (name.rfind("libkvd-dev_", 0) == 0) dev_deb = dir / "package/" + name;
    }
    if (!deb.empty()) {
      const test::RunResult unpack = desktop::RunTool("dpkg-deb", {"-x", deb, dir / "deb"});
      install_log += unpack.output + unpack.error;
    }
    list = {
        {"installed", dir / "tree", dir / "tree/bin/KVD"},
        {"package", dir / "deb/usr", "/usr/bin/KVD"},
    };
  }
};

class DesktopTree : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    tree_ = Trees::Get().list[static_cast<size_t>(GetParam())];
    ASSERT_TRUE(test::Exists(tree_.prefix + "/bin/KVD")) << Trees::Get().install_log;
  }

  std::string Share(const std::string& name) const { return tree_.prefix + "/share/" + name; }

  // The tree's data folder before the system's, and an empty one of the
  // user's: as when the package is installed.
  test::RunOptions Options() const {
    test::RunOptions options;
    options.env = {"XDG_DATA_HOME=" + user_.path(), "XDG_DATA_DIRS=" + DataDirs(), "HOME=" + user_.path()};
    return options;
  }
  std::string DataDirs() const { return tree_.prefix + "/share:" + kSystemDataDirs; }

  Tree tree_;
  test::TempDir user_;
};

TEST_P(DesktopTree, HoldsTheConverterAndItsDesktopFilesButNoSetup) {
  const std::vector<std::pair<std::string, bool>> files = {
      {"bin/KVD", true},
      {"share/mime/packages/kvd.xml", false},
      {"share/applications/kvd.desktop", false},
      {"share/kio/servicemenus/kvd-convert-to-kvd.desktop", false},
      {"share/kio/servicemenus/kvd-convert-to-bitmap.desktop", false},
      {"share/kvd/nautilus-scripts/Convert to KVD", true},
      {"share/kvd/nautilus-scripts/Convert to Bitmap", true},
      {"share/icons/hicolor/16x16/apps/kvd.png", false},
      {"share/icons/hicolor/48x48/apps/kvd.png", false},
      {"share/icons/hicolor/256x256/apps/kvd.png", false},
      {"share/icons/hicolor/16x16/mimetypes/image-x-kvd.png", false},
      {"share/icons/hicolor/256x256/mimetypes/image-x-kvd.png", false},
      {"share/man/man1/KVD.1.gz", false},
      {"share/thumbnailers/kvd.thumbnailer", false},
      {KVD_PIXBUF_LOADER_DIR "/libpixbufloader-kvd.so", false},
  };
  for (const auto& [name, executable] : files) {
    struct stat st;
    ASSERT_EQ(::stat((tree_.prefix + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ((st.st_mode & 0777), executable ? 0755u : 0644u) << name;
  }
  EXPECT_EQ(test::ReadFile(Share("icons/hicolor/48x48/apps/kvd.png")),
            test::ReadFile(KVD_SOURCE_DIR "/desktop/icons/hicolor/48x48/apps/kvd.png"));
  // setup would register a copy in a folder, and its uninstall deletes its
  // own folder: it is no part of an installed system.
  for (const auto& [name, what] : desktop::Snapshot(tree_.prefix)) {
    EXPECT_NE(fs::path(name).filename(), "setup") << name;
    EXPECT_EQ(name.find("setup.1"), std::string::npos) << name;
  }
}

TEST_P(DesktopTree, TheDesktopKnowsKvdFilesByTheirName) {
  // The shared MIME database, built from the tree's types as the package
  // system's trigger builds it.
  ASSERT_EQ(desktop::RunTool("update-mime-database", {Share("mime")}).exit_code, 0);
  const struct {
    const char* name;
    std::string contents;
    const char* type;
  } files[] = {
      {"face.kvd", std::string("\x02\0\0\0\x02\0\0\0\xFF\0\0\0\0\0\0\0\x02\0\0\0\xFF\xFF\xFF\xFF", 24), "image/x-kvd"},
      {"FACE.KVD", std::string(24, '\x01'), "image/x-kvd"},
      {"face.bmp", "BM" + std::string(60, '\0'), "image/bmp"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = user_ / f.name;
    test::WriteFile(path, f.contents);
    EXPECT_EQ(desktop::ContentType(path, user_.path(), DataDirs()), f.type);
  }
  // xdg-mime, without a desktop session, asks the shared MIME database
  // through mimetype(1).
  EXPECT_EQ(desktop::RunTool("xdg-mime", {"query", "filetype", user_ / "face.kvd"}, Options()).output, "image/x-kvd\n");
  const std::string xml = test::ReadFile(Share("mime/image/x-kvd.xml"));
  EXPECT_NE(xml.find("<comment>Kovadex Image</comment>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<icon name=\"image-x-kvd\"/>"), std::string::npos) << xml;
}

TEST_P(DesktopTree, TheEntryOpensKvdFilesAndLeavesBmpFilesAlone) {
  const std::string entry_file = Share("applications/kvd.desktop");
  const test::RunResult valid = desktop::RunTool("desktop-file-validate", {entry_file});
  EXPECT_EQ(valid.exit_code, 0);
  EXPECT_EQ(valid.output + valid.error, "");

  const desktop::KeyFile entry = desktop::ParseKeyFile(test::ReadFile(entry_file));
  const auto& main = entry.at("Desktop Entry");
  EXPECT_EQ(main.at("MimeType"), "image/x-kvd;");
  EXPECT_EQ(desktop::ExecCommand(main.at("Exec"), "a b.kvd"), (std::vector<std::string>{tree_.converter, "a b.kvd"}));
  EXPECT_EQ(entry.at("Desktop Action ConvertToBitmap").at("Name"), "Convert to Bitmap");
  EXPECT_EQ(desktop::ExecCommand(entry.at("Desktop Action ConvertToBitmap").at("Exec"), "a.kvd"),
            (std::vector<std::string>{tree_.converter, "a.kvd", "/rb"}));

  // The verbs of the file managers.
  const struct {
    std::string file;
    const char* group;
    const char* name;
    const char* type;
    const char* switch_;
  } verbs[] = {
      {Share("kio/servicemenus/kvd-convert-to-kvd.desktop"), "Desktop Action ConvertToKvd", "Convert to KVD",
       "image/bmp;", "/br"},
      {Share("kio/servicemenus/kvd-convert-to-bitmap.desktop"), "Desktop Action ConvertToBitmap", "Convert to Bitmap",
       "image/x-kvd;", "/rb"},
  };
  for (const auto& verb : verbs) {
    SCOPED_TRACE(verb.file);
    const desktop::KeyFile menu = desktop::ParseKeyFile(test::ReadFile(verb.file));
    EXPECT_EQ(menu.at("Desktop Entry").at("Type"), "Service");
    EXPECT_EQ(menu.at("Desktop Entry").at("MimeType"), verb.type);
    EXPECT_EQ(menu.at(verb.group).at("Name"), verb.name);
    EXPECT_EQ(desktop::ExecCommand(menu.at(verb.group).at("Exec"), "f"),
              (std::vector<std::string>{tree_.converter, "f", verb.switch_}));
  }
  for (const auto& [script, switch_] :
       std::map<std::string, std::string>{{"Convert to KVD", "/br"}, {"Convert to Bitmap", "/rb"}}) {
    const std::string text = test::ReadFile(Share("kvd/nautilus-scripts/" + script));
    EXPECT_NE(text.find("converter='" + tree_.converter + "'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"$converter\" \"$file\" " + switch_), std::string::npos) << text;
  }

  // With the tree's entries in the desktop's cache, a KVD file opens with
  // ours and a BMP file with what opened it before.
  test::RunOptions system;
  system.env = {"XDG_DATA_HOME=" + user_.path(), "XDG_DATA_DIRS=" + std::string(kSystemDataDirs),
                "HOME=" + user_.path()};
  const std::string bmp_before = desktop::RunTool("xdg-mime", {"query", "default", "image/bmp"}, system).output;
  ASSERT_EQ(desktop::RunTool("update-desktop-database", {Share("applications")}).exit_code, 0);
  const std::string cache = test::ReadFile(Share("applications/mimeinfo.cache"));
  EXPECT_NE(cache.find("image/x-kvd=kvd.desktop;"), std::string::npos) << cache;
  EXPECT_EQ(cache.find("image/bmp"), std::string::npos) << cache;
  EXPECT_EQ(desktop::RunTool("xdg-mime", {"query", "default", "image/x-kvd"}, Options()).output, "kvd.desktop\n");
  EXPECT_EQ(desktop::RunTool("xdg-mime", {"query", "default", "image/bmp"}, Options()).output, bmp_before);
}

// "Open with" on a KVD image offers the programs that read it through the
// tree's Qt plug-in, in GIO's lookup and in KDE's, and the converter's own
// entry stays the default.
TEST_P(DesktopTree, OpenWithOffersGwenviewAndKolourPaint) {
  bool plugin = false;
  for (const auto& [name, what] : desktop::Snapshot(tree_.prefix)) {
    plugin = plugin ||
             (fs::path(name).filename() == "libkvd.so" && fs::path(name).parent_path().filename() == "imageformats");
  }
  const std::vector<std::string> entries = {"kvd.gwenview.desktop", "kvd.kolourpaint.desktop"};
  if (!plugin) {
    // Without a plug-in they could not read it.
    for (const std::string& entry : entries) EXPECT_FALSE(test::Exists(Share("applications/" + entry))) << entry;
    GTEST_SKIP() << "no Qt plug-in in this build";
  }
  for (const char* program : {"gwenview", "kolourpaint", "kbuildsycoca5"}) {
    ASSERT_NE(desktop::Tool(program), "") << program << " (see .ci/packages-desktop)";
  }
  for (const std::string& entry : entries) {
    const test::RunResult valid = desktop::RunTool("desktop-file-validate", {Share("applications/" + entry)});
    EXPECT_EQ(valid.exit_code, 0) << entry;
    EXPECT_EQ(valid.output + valid.error, "") << entry;
  }
  ASSERT_EQ(desktop::RunTool("update-mime-database", {Share("mime")}).exit_code, 0);
  ASSERT_EQ(desktop::RunTool("update-desktop-database", {Share("applications")}).exit_code, 0);
  // The converter of the package tree is not installed here: GIO leaves
  // out an entry whose program it cannot find.
  const bool converter_here = test::Exists(tree_.converter);

  const std::string gio = desktop::RunTool("gio", {"mime", "image/x-kvd"}, Options()).output;
  const size_t recommended = gio.find("Recommended applications:\n");
  ASSERT_NE(recommended, std::string::npos) << gio;
  for (const std::string& entry : entries) {
    EXPECT_NE(gio.find("\t" + entry + "\n", recommended), std::string::npos) << entry << "\n" << gio;
  }
  if (converter_here) {
    EXPECT_NE(gio.find("Default application for \u201cimage/x-kvd\u201d: kvd.desktop\n"), std::string::npos) << gio;
  }
  // Nothing else changes: the types these programs list themselves.
  EXPECT_EQ(gio.find("org.kde."), std::string::npos) << gio;

#ifdef KVD_KDE_APPLICATIONS
  // KDE's service cache, built as a session builds it (its menu is the
  // system's).
  test::RunOptions kde = Options();
  kde.env.insert(kde.env.end(), {"XDG_CONFIG_DIRS=/etc/xdg", "XDG_CONFIG_HOME=" + user_ / "config",
                                 "XDG_CACHE_HOME=" + user_ / "cache", "XDG_CURRENT_DESKTOP=KDE"});
  ASSERT_EQ(desktop::RunTool("kbuildsycoca5", {"--noincremental"}, kde).exit_code, 0);
  const test::RunResult offers = test::Run(KVD_KDE_APPLICATIONS, {"image/x-kvd"}, kde);
  ASSERT_EQ(offers.exit_code, 0) << offers.error;
  std::vector<std::string> offered;
  std::istringstream lines(offers.output);
  for (std::string line; std::getline(lines, line);) offered.push_back(line);
  ASSERT_FALSE(offered.empty()) << offers.error;
  EXPECT_EQ(offered.front(), "kvd.desktop") << offers.output;
  std::sort(offered.begin() + 1, offered.end());
  EXPECT_EQ(std::vector<std::string>(offered.begin() + 1, offered.end()), entries) << offers.output;
#else
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string(ci) == "true") FAIL() << "KDE's lookup not built (libkf5service-dev)";
#endif
}

// gdk-pixbuf's query tool, which the package system's trigger runs, finds
// the tree's loader and what it reads.
TEST_P(DesktopTree, TheLoaderIsOneGdkPixbufTakes) {
  const test::RunResult query =
      test::Run(KVD_PIXBUF_QUERY_LOADERS, {tree_.prefix + "/" KVD_PIXBUF_LOADER_DIR "/libpixbufloader-kvd.so"});
  EXPECT_EQ(query.exit_code, 0) << query.error;
  for (const char* text : {"\"kvd\" 4 \"gdk-pixbuf\" \"Kovadex Image\"", "\"image/x-kvd\"", "\"kvd\""}) {
    EXPECT_NE(query.output.find(text), std::string::npos) << text << " in\n" << query.output;
  }
  const desktop::KeyFile thumbnailer = desktop::ParseKeyFile(test::ReadFile(Share("thumbnailers/kvd.thumbnailer")));
  EXPECT_EQ(thumbnailer.at("Thumbnailer Entry").at("MimeType"), "image/x-kvd;");
}

TEST_P(DesktopTree, TheManPageRenders) {
  const test::RunResult man = RenderManPage(Share("man/man1/KVD.1.gz"));
  EXPECT_EQ(man.exit_code, 0);
  EXPECT_EQ(man.error, "");
  for (const char* text :
       {"KVD - convert between Windows BMP files and KVD images", "EXIT STATUS", "THE KVD FORMAT", "already exists.",
        "Escape answers No", "Application Error", "ln -s /usr/share/kvd/nautilus-scripts/*"}) {
    EXPECT_NE(man.output.find(text), std::string::npos) << text;
  }
  // Only pages that are there: setup and its page are no part of the tree.
  EXPECT_EQ(man.output.find("setup(1)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Trees, DesktopTree, ::testing::Values(0, 1), [](const ::testing::TestParamInfo<int>& param) {
  return std::string(param.param == 0 ? "Installed" : "Package");
});

// The package: what the package system reads of it.
TEST(DebianPackage, DependsOnWhatItLinksAndRunsNoScripts) {
  const std::string deb = Trees::Get().deb;
  ASSERT_FALSE(deb.empty()) << Trees::Get().install_log;
  const test::RunResult info =
      desktop::RunTool("dpkg-deb", {"--field", deb, "Package", "Depends", "Recommends", "Section", "Description"});
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_NE(info.output.find("Package: kvd\n"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("libc6 (>="), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("libstdc++6 (>="), std::string::npos) << info.output;
  EXPECT_NE(info.output.find("libgdk-pixbuf-2.0-0 (>="), std::string::npos) << info.output;
  // xdg-open shows the pictures; the dialog programs show the question and
  // the failure report of a converter started by a file manager.
  EXPECT_NE(info.output.find("Recommends: xdg-utils, zenity | kdialog\n"), std::string::npos) << info.output;
  EXPECT_NE(info.output.find(" picture viewer. File managers offer Convert to KVD on BMP files and\n"),
            std::string::npos)
      << info.output;
  test::TempDir control;
  ASSERT_EQ(desktop::RunTool("dpkg-deb", {"--control", deb, control.path()}).exit_code, 0);
  for (const std::string& name : test::ListDir(control.path())) {
    EXPECT_TRUE(name == "control" || name == "md5sums") << "a maintainer script or more: " << name;
  }
  // Everything under /usr, with the converter on PATH.
  for (const std::string& name : test::ListDir(Trees::Get().dir / "deb")) EXPECT_EQ(name, "usr");
}

// The library's packages as a Debian user expects them: libkvd1 holds the
// shared library (and its documents) alone and says which soname it
// provides, libkvd-dev the rest and depends on exactly that libkvd1; no
// package has an error that lintian knows of.
TEST(DebianPackage, LibraryPackagesHoldWhatADebianUserExpects) {
  const Trees& trees = Trees::Get();
  ASSERT_FALSE(trees.library_deb.empty()) << trees.install_log;
  ASSERT_FALSE(trees.dev_deb.empty()) << trees.install_log;
  const auto files = [](const std::string& deb) {
    const test::RunResult listing = desktop::RunTool("dpkg-deb", {"-c", deb});
    EXPECT_EQ(listing.exit_code, 0);
    std::vector<std::string> names;
    size_t at = 0;
    while (at < listing.output.size()) {
      const size_t end = listing.output.find('\n', at);
      const std::string line = listing.output.substr(at, end - at);
      at = end == std::string::npos ? listing.output.size() : end + 1;
      // "... ./usr/lib/libkvd.so -> libkvd.so.1" for a link.
      const size_t name = line.find("./");
      const size_t link = line.find(" -> ");
      if (name != std::string::npos && line.back() != '/') names.push_back(line.substr(name + 1, link - name - 1));
    }
    return names;
  };
  for (const std::string& name : files(trees.library_deb)) {
    EXPECT_TRUE(name.find("/libkvd.so.1") != std::string::npos || name.rfind("/usr/share/doc/libkvd1/", 0) == 0)
        << name;
  }
  const std::vector<std::string> dev = files(trees.dev_deb);
  for (const char* wanted :
       {"/usr/include/kvd.h", "/libkvd.so", "/libkvd.a", "/pkgconfig/kvd.pc", "/usr/share/man/man3/libkvd.3.gz"}) {
    EXPECT_TRUE(std::any_of(dev.begin(), dev.end(), [&](const std::string& name) {
      return name.size() >= strlen(wanted) && name.compare(name.size() - strlen(wanted), strlen(wanted), wanted) == 0;
    })) << wanted;
  }
  const test::RunResult depends = desktop::RunTool("dpkg-deb", {"--field", trees.dev_deb, "Depends"});
  EXPECT_EQ(depends.output, "libkvd1 (= 1.0.0)\n");
  test::TempDir control;
  ASSERT_EQ(desktop::RunTool("dpkg-deb", {"--control", trees.library_deb, control.path()}).exit_code, 0);
  EXPECT_EQ(test::ReadFile(control / "shlibs"), "libkvd 1 libkvd1 (>= 1.0.0)\n");
  EXPECT_EQ(test::ReadFile(control / "triggers"), "activate-noawait ldconfig\n");

  const test::RunResult lintian =
      desktop::RunTool("lintian", {"--tag-display-limit", "0", trees.deb, trees.library_deb, trees.dev_deb});
  EXPECT_EQ(lintian.output.find("E: "), std::string::npos) << lintian.output;
}

// The library's page, with its example.
TEST(ManPages, LibrarysPageRenders) {
  const test::RunResult man = RenderManPage(KVD_SOURCE_DIR "/libkvd/libkvd.3");
  EXPECT_EQ(man.exit_code, 0);
  EXPECT_EQ(man.error, "");
  EXPECT_NE(man.output.find("libkvd, kvd.h - read and write KVD images"), std::string::npos) << man.output;
  EXPECT_NE(man.output.find("kvd_decoder_read_rows(d, rgb,"), std::string::npos) << man.output;
}

// The setup program's man page, which lies beside the sources (setup is
// not installed).
TEST(ManPages, SetupsPageRenders) {
  const test::RunResult man = RenderManPage(KVD_SOURCE_DIR "/desktop/man/setup.1");
  EXPECT_EQ(man.exit_code, 0);
  EXPECT_EQ(man.error, "");
  EXPECT_NE(man.output.find("setup - register the KVD converter"), std::string::npos) << man.output;
  EXPECT_NE(man.output.find("Are you sure you want to remove KVD Rovurodir"), std::string::npos);
  EXPECT_EQ(man.output.find("with all it holds"), std::string::npos) << "what uninstall deletes now";
  EXPECT_NE(man.output.find("a folder that was there before the install stays"), std::string::npos);
}

}  // namespace
