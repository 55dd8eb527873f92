// What the built executables are: version information and icons as
// Windows reads them (the build under test, under Wine), and from the files
// of both builds: the same resources in each, the setup program's manifest,
// and the programs static, of the GUI subsystem and of their build's
// machine.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_file.h"
#include "test_support.h"
#include "wine_support.h"

namespace {

using wine::FieldValues;
using wine::WindowsPath;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127. The text is a copy, so the caller's string stays as it
// was.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(WindowsResources, TheConverterHasItsVersionInformation) {
  auto result = wine::DriverRun({"version", WindowsPath(wine::Bin() + "/KVD.exe")});
  ASSERT_EQ(0, result.exit_code) << result.error;
  // A list of pairs rather than a map, because the key "string" comes eight times and the order
  // counts too: a missing, extra or moved field fails the comparison. LegalTrademarks is expected
  // to be present with nothing after the equals sign.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"signature", "feef04bd"},
      {"file-version", "1.0.0.0"},
      {"product-version", "1.0.0.0"},
      {"flags", "00000000"},
      {"os", "00000004"},    // VOS__WINDOWS32
      {"type", "00000001"},  // VFT_APP
      {"subtype", "00000000"},
      {"translation", "0409 1252"},  // English (United States), Windows Latin-1
      {"string", "CompanyName=Tolvane"},
      {"string", "FileDescription=Convert images formats (Bitmap,Kovadex)"},
      {"string", "FileVersion=1.0.0.0"},
      {"string", "InternalName=KVD Converter"},
      {"string", "LegalTrademarks="},
      {"string", "OriginalFilename=KVD.exe"},
      {"string", "ProductName=KVD Converter"},
      {"string", "ProductVersion=1.0"},
  };
  EXPECT_EQ(expected, wine::Fields(result.output));
}

TEST(WindowsResources, TheSetupProgramHasNoVersionInformation) {
  auto result = wine::DriverRun({"version", WindowsPath(wine::Bin() + "/setup.exe")});
  ASSERT_EQ(0, result.exit_code) << result.error;
  // The whole list is compared, so exactly one version field must come back, with the value none.
  EXPECT_EQ(std::vector<std::string>{"none"}, FieldValues(result.output, "version"));
}

TEST(WindowsResources, IconGroupsAsWindowsLoadsThem) {
  const struct {
    const char* program;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"KVD.exe",
       {{"group", "MAINICON"},
        {"image", "48x48 32-bit loads"},
        {"image", "48x48 24-bit loads"},
        {"image", "32x32 32-bit loads"},
        {"image", "32x32 24-bit loads"},
        {"image", "16x16 32-bit loads"},
        {"image", "16x16 24-bit loads"}}},
      {"setup.exe", {{"group", "MAINICON"}, {"image", "32x32 4-bit loads"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto result = wine::DriverRun({"icons", WindowsPath(wine::Bin() + "/" + c.program)});
    // ASSERT leaves the whole test, not just this round of the loop: when the driver fails on
    // KVD.exe, setup.exe is not tried.
    ASSERT_EQ(0, result.exit_code) << result.error;
    EXPECT_EQ(c.fields, wine::Fields(result.output));
  }
}

// The resources a program carries: "<type>/<name>/<language>".
std::vector<std::string> ResourceList(const PeFile& file) {
  std::vector<std::string> list;
  // Numbered types and names already carry their "#", so the first icon in US English becomes
  // "#3/#1/1033". The list keeps the order of file.resources, so that entry i here names resource
  // i there; the comparison of the two builds relies on this.
  for (const PeResource& r : file.resources) list.push_back(r.type + "/" + r.name + "/" + std::to_string(r.language));
  return list;
}

TEST(WindowsProgramFiles, BothBuildsCarryTheSameResources) {
  const struct {
    const char* program;
    std::vector<std::string> resources;
  } cases[] = {
      // Icons (3), the icon group (14), the version information (16), the
      // manifest (24).
      {"KVD.exe",
       {"#3/#1/1033", "#3/#2/1033", "#3/#3/1033", "#3/#4/1033", "#3/#5/1033", "#3/#6/1033", "#14/MAINICON/1033",
        "#16/#1/1033", "#24/#1/1033"}},
      // One icon, its group, the manifest.
      {"setup.exe", {"#3/#1/1033", "#14/MAINICON/1033", "#24/#1/1033"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    // Index 0 is taken as the i686 build and index 1 as the x86-64 one, so Builds() has to hold at
    // least these two.
    const auto builds = wine::Builds();
    PeFile i686(builds[0].Bin() + "/" + c.program);
    PeFile x64(builds[1].Bin() + "/" + c.program);
    EXPECT_EQ(c.resources, ResourceList(x64));
    // ASSERT, because the loop below uses one index for both files: equal lists mean equally many
    // resources, in the same order.
    ASSERT_EQ(ResourceList(x64), ResourceList(i686));
    for (size_t i = 0; i < x64.resources.size(); ++i) {
      // The lists compare only types, names and languages. This compares the contents byte for
      // byte, so an icon of the same number but with another picture fails here.
      EXPECT_EQ(x64.resources[i].data, i686.resources[i].data) << ResourceList(x64)[i];
    }
  }
}

// A manifest's text with every run of white space made one blank.
std::string Normalised(const std::string& xml) { return std::regex_replace(xml, std::regex("\\s+"), " "); }

TEST(WindowsProgramFiles, TheManifestsAskForWhatEachProgramNeeds) {
  // What Windows reads from both manifests. (Wine virtualizes no files, so
  // what the execution level spares the converter cannot be shown there.)
  const std::vector<std::string> both = {
      // Names in any script through the ANSI functions (Windows 10 1903 on).
      "<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>",
      // Laid out for the display's scaling, not stretched by the system.
      "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>",
      "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">system</dpiAwareness>",
      "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
      // Windows 7, 8, 8.1, 10 and 11.
      "<supportedOS Id=\"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}\"/>",
      "<supportedOS Id=\"{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}\"/>",
      "<supportedOS Id=\"{1f676c76-80e1-4239-95bb-83d0f6d0da78}\"/>",
      "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
      // Themed buttons.
      "<assemblyIdentity type=\"win32\" name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\" "
      "processorArchitecture=\"*\" publicKeyToken=\"6595b64144ccf1df\" language=\"*\"/>",
  };
  // The one setting in which the two manifests differ; the fragments above are looked for in both.
  const struct {
    const char* program;
    const char* level;
  } programs[] = {
      // The converter needs no rights of its own and asks for none.
      {"KVD.exe", "asInvoker"},
      // setup writes HKEY_LOCAL_MACHINE.
      {"setup.exe", "requireAdministrator"},
  };
  for (const wine::Build& build : wine::Builds()) {
    for (const auto& p : programs) {
      SCOPED_TRACE(build.name + " " + p.program);
      PeFile file(build.Bin() + "/" + p.program);
      // OfType returns pointers to resources, not copies, so file is kept in scope for as long as
      // they are used.
      auto manifests = file.OfType("#24");
      // Must hold before manifests[0] is read below; a program with no manifest stops the test
      // here.
      ASSERT_EQ(1u, manifests.size());
      EXPECT_EQ("#1", manifests[0]->name) << "the manifest a program is started with";
      const std::string xml = Normalised(manifests[0]->data);
      // Position 0 means that nothing may stand before the declaration. Even a leading line break
      // would fail: it becomes one blank, and the declaration is then found at 1.
      EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"));
      // With a single element of this name, the level matched next is the only one in the
      // manifest, and no second element can contradict it.
      EXPECT_EQ(1, test::CountOf(xml, "<requestedExecutionLevel "));
      EXPECT_NE(std::string::npos,
                xml.find("<requestedExecutionLevel level=\"" + std::string(p.level) + "\" uiAccess=\"false\"/>"));
      // This compares text, not parsed XML. Line breaks and indentation don't matter after
      // Normalised, but attributes in another order or quoted otherwise would fail.
      for (const std::string& fragment : both) EXPECT_NE(std::string::npos, xml.find(fragment)) << fragment;
    }
  }
}

TEST(WindowsProgramFiles, ShipWithoutSymbolsOrDebugSections) {
  for (const wine::Build& build : wine::Builds()) {
    for (const char* program : {"KVD.exe", "setup.exe"}) {
      SCOPED_TRACE(build.name + " " + program);
      PeFile file(build.Bin() + "/" + program);
      EXPECT_EQ(0u, file.symbol_count) << "a symbol table";
      for (const std::string& section : file.sections) {
        EXPECT_EQ(std::string::npos, section.find("debug")) << section;
      }
    }
  }
}

TEST(WindowsProgramFiles, TheIconsAreTheDrawingScriptsOutput) {
  test::TempDir dir;
  const std::string script = wine::SourceRoot() + "/scripts/make-icons";
  // Both paths are quoted for the shell, so that blanks in them don't split the arguments. ASSERT
  // stops the test when the script fails, before its output is compared.
  ASSERT_EQ(0, std::system(("\"" + script + "\" \"" + dir.path() + "\"").c_str()));
  // Compared byte for byte with the icon in the source tree, so a change to the drawing script
  // needs its new output stored there as well.
  EXPECT_EQ(test::ReadFile(wine::SourceRoot() + "/converter/resources/kvd.ico"), test::ReadFile(dir / "kvd.ico"))
      << "converter/resources/kvd.ico is not what scripts/make-icons draws";
  EXPECT_EQ(test::ReadFile(wine::SourceRoot() + "/setup/resources/setup.ico"), test::ReadFile(dir / "setup.ico"))
      << "setup/resources/setup.ico is not what scripts/make-icons draws";
}

TEST(WindowsProgramFiles, AreStaticGuiProgramsOfTheirMachine) {
  // DLLs that every Windows has; nothing of the compiler's runtime.
  const std::set<std::string> system_dlls = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll",
                                             "shell32.dll",  "ole32.dll",  "msvcrt.dll"};
  for (const wine::Build& build : wine::Builds()) {
    for (const char* program : {"KVD.exe", "setup.exe"}) {
      SCOPED_TRACE(build.name + " " + program);
      const std::string path = build.Bin() + "/" + program;
      PeFile file(path);
      EXPECT_EQ(build.machine, file.machine);
      EXPECT_EQ(2, file.subsystem) << "not of the Windows GUI subsystem";
      // The option -p makes objdump print the file's headers and import tables, where each
      // imported library stands on a line "DLL Name: ...".
      const std::string dump = wine::Capture(std::string(KVD_OBJDUMP) + " -p '" + path + "'");
      EXPECT_NE(std::string::npos, dump.find("(Windows GUI)"));
      std::vector<std::string> imports;
      // Static, so that the expression is compiled once for all builds and programs. Group 1 is
      // the name up to the next white space.
      static const std::regex dll("DLL Name: (\\S+)");
      for (auto it = std::sregex_iterator(dump.begin(), dump.end(), dll); it != std::sregex_iterator(); ++it) {
        // The set holds lower-case names while import tables mix cases: KERNEL32.dll has to become
        // kernel32.dll to be found.
        imports.push_back(Lower((*it)[1].str()));
      }
      // Without this, a dump in which the expression matches nothing would pass, since the loop
      // below would have no names to check.
      EXPECT_FALSE(imports.empty());
      for (const std::string& name : imports) {
        // A compiler runtime linked as a DLL, such as libstdc++-6.dll, is not in the set and fails
        // here by name.
        EXPECT_TRUE(system_dlls.count(name)) << "imports " << name;
      }
    }
  }
}

TEST(WindowsProgramFiles, BothPresetsBuildWithWarningsAsErrors) {
  for (const wine::Build& build : wine::Builds()) {
    SCOPED_TRACE(build.name);
    const std::string cache = test::ReadFile(build.folder + "/CMakeCache.txt");
    // The line breaks on both sides make the match a whole cache line. The type is left open
    // because CMake records an option set without one as UNINITIALIZED instead of BOOL; the value
    // has to be spelled ON, so TRUE or 1 would fail.
    EXPECT_TRUE(std::regex_search(cache, std::regex("\nKVD_WERROR:[A-Z]+=ON\n")));
  }
}

}  // namespace
