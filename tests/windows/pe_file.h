// Reads what the suite checks in a Windows executable without running it:
// the machine, the subsystem and the resources.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PeResource {
  std::string type;  // "#<id>" for a numbered type or name, else the name
  std::string name;
  uint16_t language = 0;
  std::string data;
};

struct PeFile {
  // Throws std::runtime_error when the file is not a PE executable.
  explicit PeFile(const std::string& path);

  uint16_t machine = 0;               // 0x14c i386, 0x8664 x86-64
  uint16_t subsystem = 0;             // 2 Windows GUI, 3 console
  uint32_t symbol_count = 0;          // entries of the COFF symbol table
  std::vector<std::string> sections;  // the section names, as written
  std::vector<PeResource> resources;

  // Resources of a type ("#3" icons, "#14" icon groups, "#16" version,
  // "#24" manifest).
  std::vector<const PeResource*> OfType(const std::string& type) const;
};
