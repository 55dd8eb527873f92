// The shipped zip of each build: the two programs and the thumbnail
// handlers as built, and a read-me that Windows users can open in Notepad.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "wine_support.h"

namespace {

TEST(WindowsPackageFiles, HoldsTheProgramsAndTheReadMe) {
  for (const wine::Build& b : wine::Builds()) {
    SCOPED_TRACE(b.zip);
    const std::string zip = b.folder + "/" + b.zip;
    ASSERT_TRUE(test::Exists(zip));
    test::TempDir dir;
    test::RunOptions in_dir;
    in_dir.cwd = dir.path();
    auto unpacked = test::Run(KVD_CMAKE, {"-E", "tar", "xf", zip}, in_dir);
    ASSERT_EQ(0, unpacked.exit_code) << unpacked.error;
    EXPECT_EQ(std::vector<std::string>{"KVD"}, test::ListDir(dir.path()));
    // The 32-bit zip carries the 64-bit handler too, for 64-bit Explorer.
    const std::vector<std::string> handlers = b.name == "mingw-i686"
                                                  ? std::vector<std::string>{"KVDThumbnail32.dll", "KVDThumbnail64.dll"}
                                                  : std::vector<std::string>{"KVDThumbnail64.dll"};
    std::vector<std::string> files = {"KVD.exe", "ReadMe.txt", "setup.exe"};
    files.insert(files.begin() + 1, handlers.begin(), handlers.end());
    // The web page, when the web preset built it before the zip.
    const std::vector<std::string> listed = test::ListDir(dir / "KVD");
    const bool page = std::find(listed.begin(), listed.end(), "KVD.html") != listed.end();
    if (page) files.insert(files.begin() + 1, "KVD.html");
    EXPECT_EQ(files, listed);
    for (const std::string& program : files) {
      if (program == "ReadMe.txt") continue;
      if (program == "KVD.html") {
        EXPECT_EQ(0u, test::ReadFile(dir / "KVD/KVD.html").rfind("<!DOCTYPE html>", 0));
        continue;
      }
      EXPECT_EQ(test::ReadFile(b.Bin() + "/" + program), test::ReadFile(dir / "KVD/" + program)) << program;
    }
    const std::string text = test::ReadFile(dir / "KVD/ReadMe.txt");
    EXPECT_EQ(test::CountOf(text, "\n"), test::CountOf(text, "\r\n")) << "every line ends in CR LF";
    for (unsigned char c : text) EXPECT_TRUE(c == '\r' || c == '\n' || (c >= 32 && c < 127)) << "not plain text";
    // What users must know: the programs, the verbs, unblocking the zip,
    // the folder to copy as the zip names it, where pictures open from, and
    // which Windows take names in any script.
    for (const char* mention :
         {"setup.exe", "/br", "/rb", "Convert to KVD", "Convert to Bitmap", "KVD Rovurodir", "Unblock",
          "the folder KVD from the zip", "%TEMP%", "version 1903", "thumbnail", "Disk Cleanup"}) {
      EXPECT_NE(std::string::npos, text.find(mention)) << mention;
    }
  }
}

}  // namespace
