/*
 * Writes and removes the registry entries through which Windows finds the .kvd decoder and the
 * .kvd property handler. On install, a walk over the handler DLLs gives each accepted one a
 * registry object in its own view, and the class, approval and file-kind entries are written
 * through it. The property lists for Explorer follow once, through the caller's registry object,
 * if at least one DLL was accepted. Removal walks the registry views instead of the DLLs, so it
 * does not depend on the files being there. The key helpers are shared by both directions, so a
 * changed path moves in both.
 */
#include "setup/imaging_registration.h"

#include <cstdint>
#include <vector>

#include "platform/file_names.h"
#include "platform/thumbnail_handler.h"
#include "thumbnail/imaging_classes.h"

namespace {

const char kApprovedKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
const char kPropertyHandlersKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PropertySystem\\PropertyHandlers";
const char kKindMapKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";
const char kDecoderName[] = "KVD Decoder";
const char kPropertyHandlerName[] = "KVD Property Handler";

std::string ClassKey(const std::string& clsid) { return "Software\\Classes\\CLSID\\" + clsid; }
// This entry lies under the category's class, not under the decoder's own, so removing the
// decoder's class key does not take it along.
std::string DecoderInstanceKey() { return ClassKey(kWicDecoderCategory) + "\\Instance\\" + kKvdDecoderClass; }

// Writes into the key that is open in the registry object at that moment, so a call belongs
// between OpenKey and CloseKey.
void WriteBinary(TRegistry& registry, const char* name, const std::vector<uint8_t>& bytes) {
  RegSetValueExA(registry.CurrentKey(), name, 0, REG_BINARY, bytes.data(), DWORD(bytes.size()));
}

// The approval is a value named by the class id in a key shared with other extensions, while the
// class has keys of its own; removal treats the two differently for that reason.
void WriteServer(TRegistry& machine, const std::string& clsid, const char* name, const std::string& dll) {
  machine.OpenKey(ClassKey(clsid), true);
  machine.WriteString("", name);
  machine.CloseKey();
  machine.OpenKey(ClassKey(clsid) + "\\InprocServer32", true);
  machine.WriteString("", dll);
  machine.WriteString("ThreadingModel", "Both");
  machine.CloseKey();
  machine.OpenKey(kApprovedKey, true);
  machine.WriteString(clsid, name);
  machine.CloseKey();
}

// The decoder as the imaging component finds it: its values, the pixel
// format it gives, and the pattern it is picked by. A KVD file has no
// signature; its last record is the terminator (0, height, 0xFFFFFFFF),
// matched 12 bytes before the end of the stream.
void WriteDecoder(TRegistry& machine, const std::string& dll) {
  WriteServer(machine, kKvdDecoderClass, kDecoderName, dll);
  machine.OpenKey(ClassKey(kKvdDecoderClass), true);
  machine.WriteString("FriendlyName", kDecoderName);
  machine.WriteString("Author", "Tolvane");
  machine.WriteString("Vendor", kKvdVendor);
  machine.WriteString("Version", "1.0.0.0");
  machine.WriteString("SpecVersion", "1.0.0.0");
  machine.WriteString("ColorManagementVersion", "1.0.0.0");
  machine.WriteString("ContainerFormat", kKvdContainerFormat);
  machine.WriteString("MimeTypes", "image/x-kvd");
  machine.WriteString("FileExtensions", ".kvd");
  machine.WriteInteger("SupportsAnimation", 0);
  machine.WriteInteger("SupportsChromakey", 0);
  machine.WriteInteger("SupportsLossless", 1);
  machine.WriteInteger("SupportsMultiframe", 0);
  machine.CloseKey();
  // The format is told by the key's name alone, so the key is made and closed without values.
  machine.OpenKey(ClassKey(kKvdDecoderClass) + "\\Formats\\" + kWic24bppBgr, true);
  machine.CloseKey();
  machine.OpenKey(ClassKey(kKvdDecoderClass) + "\\Patterns\\0", true);
  // Counted back from the end because EndOfStream is 1; with 0 the same 12 would be an offset from
  // the start.
  machine.WriteInteger("Position", 12);
  machine.WriteInteger("Length", 12);
  WriteBinary(machine, "Pattern", {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  // The zero bytes in the middle leave the height out of the comparison: a last record of (0, 480,
  // 0xFFFFFFFF) matches just as one with height 32 does. Pattern, Mask and Length must all stay at
  // 12 bytes.
  WriteBinary(machine, "Mask", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
  machine.WriteInteger("EndOfStream", 1);
  machine.CloseKey();
  machine.OpenKey(DecoderInstanceKey(), true);
  machine.WriteString("CLSID", kKvdDecoderClass);
  machine.WriteString("FriendlyName", kDecoderName);
  machine.CloseKey();
}

}  // namespace

void WriteStrings(TRegistry& registry, const std::string& key, std::initializer_list<TStringValue> values) {
  registry.OpenKey(key, true);
  for (const TStringValue& value : values) registry.WriteString(value.name, value.data);
  registry.CloseKey();
}

bool ForEachHandlerDll(const std::string& dir,
                       const std::function<void(TRegistry& machine, const std::string& dll)>& write) {
  bool any = false;
  for (const TThumbnailHandler& handler : ThumbnailHandlers()) {
    const std::string path = dir + handler.file_name;
    if (!FileExists(path)) continue;
    const std::string dll = AdministratorsOnlyFinalPath(path);
    if (dll.empty()) continue;
    // The view is part of the access rights, so each DLL needs its own object: with
    // KEY_WOW64_64KEY they are 0xF003F | 0x0100 = 0xF013F.
    TRegistry machine(KEY_ALL_ACCESS | handler.view);
    machine.SetRootKey(HKEY_LOCAL_MACHINE);
    write(machine, dll);
    any = true;
  }
  return any;
}

// The key below spells out Software\Classes, so the registry object must be rooted at a hive, not
// at HKEY_CLASSES_ROOT.
void RegisterImagingHandlers(TRegistry& registry, const std::string& dir) {
  // Registered by the path the system resolves it to, as the thumbnail
  // handler is, and only where administrators alone can change it.
  const bool registered = ForEachHandlerDll(dir, [](TRegistry& machine, const std::string& dll) {
    WriteDecoder(machine, dll);
    WriteServer(machine, kKvdPropertyHandlerClass, kPropertyHandlerName, dll);
    WriteStrings(machine, std::string(kPropertyHandlersKey) + "\\.kvd", {{"", kKvdPropertyHandlerClass}});
    // Among the pictures, where Explorer groups files by kind.
    WriteStrings(machine, kKindMapKey, {{".kvd", "picture"}});
  });
  if (!registered) return;
  // What Explorer's details pane, Details view and tooltip show of a .kvd.
  registry.OpenKey("Software\\Classes\\T.kvd.file", true);
  // The pieces join into one semicolon-separated list, so each piece but the last must end in a
  // semicolon. A PropGroup entry is the heading for the properties after it.
  registry.WriteString("FullDetails",
                       "prop:System.PropGroup.Image;System.Image.Dimensions;System.Image.HorizontalSize;"
                       "System.Image.VerticalSize;System.PropGroup.FileSystem;System.ItemNameDisplay;"
                       "System.ItemTypeText;System.ItemFolderPathDisplay;System.Size;System.DateCreated;"
                       "System.DateModified;System.FileAttributes");
  registry.WriteString("PreviewDetails", "prop:System.Image.Dimensions;System.Size;System.DateModified");
  registry.WriteString("InfoTip", "prop:System.ItemTypeText;System.Image.Dimensions;System.Size;System.DateModified");
  registry.CloseKey();
}

void UnregisterImagingHandlers() {
  for (const REGSAM view : ThumbnailHandlerViews()) {
    TRegistry machine(KEY_ALL_ACCESS | view);
    machine.SetRootKey(HKEY_LOCAL_MACHINE);
    for (const std::string& key : {ClassKey(kKvdDecoderClass), ClassKey(kKvdPropertyHandlerClass), DecoderInstanceKey(),
                                   std::string(kPropertyHandlersKey) + "\\.kvd"}) {
      if (machine.KeyExists(key)) machine.DeleteKey(key);
    }
    // Opened without creating it, and only our values are deleted, since other programs keep
    // theirs in the same key.
    if (machine.OpenKey(kApprovedKey, false)) {
      RegDeleteValueA(machine.CurrentKey(), kKvdDecoderClass);
      RegDeleteValueA(machine.CurrentKey(), kKvdPropertyHandlerClass);
      machine.CloseKey();
    }
    if (machine.OpenKey(kKindMapKey, false)) {
      RegDeleteValueA(machine.CurrentKey(), ".kvd");
      machine.CloseKey();
    }
  }
}
