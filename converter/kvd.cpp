// KVD: converts one file between Windows BMP and the KVD image, or shows a
// KVD image through the shell.
//
//   KVD <file> /br   BMP to KVD, written beside it with its extension
//                    replaced by .kvd ("face.bmp" as "face.kvd")
//   KVD <file> /rb   KVD to BMP, written beside it with its extension
//                    replaced by .bmp
//   KVD <file>       decodes the KVD file into a picture of its own, named
//                    after it ("face.kvd" shows as "face.bmp"), in a folder
//                    of the user's (see UserPictureFolder), and asks the
//                    shell to open that; the same unchanged file shows
//                    the same picture again. A picture with a side longer
//                    than kShownPictureSide is written scaled down to it
//
// Anything else as second argument does nothing. Before an existing target
// is replaced the user is asked; only Yes replaces it.
//
// A user at a terminal is also told what the program did not do: KVD
// alone, --help or -h print the usage, --version the version, and a first
// argument that names no file or a second that is no switch is named on
// standard error. Without a terminal the program stays silent.
#include <cstdint>
#include <string>

#include "converter/kvd_unit.h"
#include "converter/shown_picture.h"
#include "platform/dialogs.h"
#include "platform/file_identity.h"
#include "platform/file_names.h"
#include "platform/forms.h"
#include "platform/graphics.h"
#include "platform/picture_folder.h"
#include "platform/sysutils.h"
#include "platform/winapi/shell.h"

namespace {

// False unless the target is new or the user agreed to replace it: No,
// Escape, the close box and end of input all keep it.
bool MayReplace(const std::string& target) {
  if (!FileExists(target)) return true;
  return MessageDlgYesNo(FileNameForDisplay(target) + " already exists.\rDo you want to replace it?") == mrYes;
}

// The version the program reports, as its version information has it.
constexpr char kVersion[] = "KVD 1.0.0";

constexpr char kUsage[] =
    "Usage: KVD <file> /br   convert the BMP picture <file> to KVD (<file> with .kvd)\n"
    "       KVD <file> /rb   convert the KVD image <file> to BMP (<file> with .bmp)\n"
    "       KVD <file>       show the KVD image <file> in the picture viewer\n"
    "       KVD --version    print the version\n"
    "An existing file is replaced only when you answer Yes. See man KVD.";

// Where the first argument names no file: at a terminal, the usage or the
// version when asked for, else why nothing was done (a missing file, a
// folder, a FIFO or a device alike).
void TellAboutNoSource(const std::string& first) {
  if (!AtTerminal()) return;
  if (first.empty() || first == "--help" || first == "-h") {
    TellAtTerminal(kUsage, false);
  } else if (first == "--version") {
    TellAtTerminal(kVersion, false);
  } else {
    TellAtTerminal("KVD: " + first + ": not a file; expected a BMP or KVD file (KVD --help)", true);
  }
}

// A second argument that is none of the switches does nothing: at a
// terminal, it is named.
void TellAboutUnknownSwitch(const std::string& mode) {
  TellAtTerminal("KVD: " + mode + ": no such switch; expected /br, /rb or none (KVD --help)", true);
}

// A KVD image has no alpha: at a terminal, a BMP file whose alpha made
// pixels transparent is named, as its transparency is gone.
void TellAboutDroppedTransparency(const std::string& source) {
  if (AtTerminal() && BmpFileHasTransparency(source)) {
    TellAtTerminal("KVD: " + source + ": transparency dropped (a KVD image keeps the colours only)", true);
  }
}

// A source that is its own target (by its own name, or as another name of
// the same file) would be overwritten while it is read: refused, before
// anything is asked or written.
void RefuseOwnTarget(const std::string& source, const std::string& target) {
  if (!SameFile(source, target)) return;
  throw EFCreateError(Format("Cannot create file \"%s\". It is the source \"%s\" itself",
                             ExpandFileName(target).c_str(), ExpandFileName(source).c_str()));
}

void BitmapToKvd(const std::string& source) {
  std::string target = ChangeFileExt(source, ".kvd");
  RefuseOwnTarget(source, target);
  if (!MayReplace(target)) return;
  TBitmap bitmap;
  bitmap.LoadFromFile(source);
  WriteKvdFile(target, bitmap);
  TellAboutDroppedTransparency(source);
}

void KvdToBitmap(const std::string& source) {
  std::string target = ChangeFileExt(source, ".bmp");
  RefuseOwnTarget(source, target);
  if (!MayReplace(target)) return;
  TBitmap bitmap;
  ReadKvdFile(source, bitmap);
  bitmap.SaveToFile(target);
}

// Pictures shown by earlier opens are removed once they are this old: a
// viewer has long read them by then.
constexpr int64_t kPictureLifetime = 24 * 60 * 60;
// And the oldest go while all of them take more than this: room for five
// of the largest a viewer is given (see kShownPictureSide).
constexpr uint64_t kShownPicturesBytes = uint64_t{1} << 30;

// Writes the picture to show: the KVD file as a BMP file, at its own size,
// or scaled down when it is larger than a viewer shows (kShownPictureSide).
void WriteShownPicture(const std::string& source, const std::string& picture) {
  int width = 0;
  int height = 0;
  {
    TBitmap bitmap;
    ReadKvdFile(source, bitmap);
    ShownPictureSize(bitmap.Width(), bitmap.Height(), width, height);
    if (width == bitmap.Width() && height == bitmap.Height()) {
      bitmap.SaveToFile(picture);
      return;
    }
  }
  SaveScaledKvdAsBmp(source, picture, width, height);
}

// Makes the folder of the picture and writes it there. A picture is put in
// place only when complete: two opens at once each write it whole, and
// each viewer reads a whole one.
void MakeShownPicture(const std::string& source, const std::string& pictures, bool known, std::string& folder,
                      const std::string& name) {
  if (known) {
    if (int code = PrepareUserPictureFolder(folder)) RaiseCannotCreate(folder, code);
  } else if (int code = CreateUniqueFolder(pictures, folder)) {
    RaiseCannotCreate(pictures, code);
  }
  try {
    WriteShownPicture(source, folder + kPathDelim + name);
  } catch (...) {
    RemoveDirectoryA(folder.c_str());  // only when it is still empty
    throw;
  }
}

// Asks the shell to show the picture; one that could start nothing to show
// it is a failure, as any other.
void ShowPicture(const std::string& folder, const std::string& picture) {
  const auto started =
      reinterpret_cast<uintptr_t>(ShellExecuteA(nullptr, "Open", picture.c_str(), "", folder.c_str(), SW_SHOW));
  if (started <= 32) RaiseCannotShow(picture, static_cast<int>(GetLastError()));
}

void OpenKvd(const std::string& source) {
  // Each file gets a picture of its own, in a folder inside the user's
  // picture folder named after the file as it is now, so that two opens at
  // once never show each other's picture, and opening the same unchanged
  // file again shows the picture written before instead of another copy;
  // the program's folder is not written at all.
  const std::string pictures = UserPictureFolder();
  if (int code = PrepareUserPictureFolder(pictures)) RaiseCannotCreate(pictures, code);
  const std::string name = ChangeFileExt(ExtractFileName(source), ".bmp");
  std::string identity;
  const bool known = FileIdentityName(source, identity);
  std::string folder = pictures + kPathDelim + identity;
  // (Marked as used before old pictures go, so that it stays.)
  const bool shown_before = known && ReuseShownPicture(folder, name);
  RemoveOldEntries(pictures, kPictureLifetime);
  if (!shown_before) MakeShownPicture(source, pictures, known, folder, name);
  BoundShownPictures(pictures, kShownPicturesBytes, folder);
  ShowPicture(folder, folder + kPathDelim + name);
}

}  // namespace

void ProgramMain() {
  Application->Initialize();
  const std::string source = ParamStr(1);
  // Only a regular file is a source: a FIFO, a device or a socket named here
  // ends the program as a missing file does.
  if (!RegularFileExists(source)) {
    TellAboutNoSource(source);
    return;
  }
  NameFileInFailureReport(source);
  const std::string mode = ParamStr(2);
  if (mode == "/br") {
    BitmapToKvd(source);
  } else if (mode == "/rb") {
    KvdToBitmap(source);
  } else if (mode.empty()) {
    OpenKvd(source);
  } else {
    TellAboutUnknownSwitch(mode);
  }
  Application->Run();
}
