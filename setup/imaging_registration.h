// The imaging classes beside the thumbnail handler (thumbnail/
// imaging_classes.h) in the registry: the decoder of the Windows Imaging
// Component for .kvd files and the property handler, with what the file
// type needs for them. setup writes them where it writes the thumbnail
// handler and under the same rule.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "platform/registry.h"

// A value of a key: its name ("" for the default) and its text.
struct TStringValue {
  const char* name;
  std::string data;
};
// Writes each value into `key` of `registry`, made where it is missing, in
// their order.
void WriteStrings(TRegistry& registry, const std::string& key, std::initializer_list<TStringValue> values);

// Runs write(machine, dll) for each handler DLL beside the converter (in
// `dir`, with its separator) that only administrators can change: `machine`
// at HKEY_LOCAL_MACHINE in the DLL's view of the registry, `dll` the path
// the system resolves it to, by which it is registered. Says whether there
// was any.
bool ForEachHandlerDll(const std::string& dir,
                       const std::function<void(TRegistry& machine, const std::string& dll)>& write);

// Registers, in the view of each handler DLL beside the converter (in
// `dir`, with its separator) that only administrators can change: the
// decoder's class with its values, patterns and pixel format, its entry in
// the decoders' category, the property handler's class and its handler for
// .kvd, both approved, and ".kvd" as a picture (KindMap). Then, in
// `registry` (the machine's classes), the properties that Explorer shows
// for the type. Nothing where no DLL is registered (Linux, or a folder
// that others can change).
void RegisterImagingHandlers(TRegistry& registry, const std::string& dir);

// Removes all that from every view of this system; the file type's values
// go with the file type.
void UnregisterImagingHandlers();
