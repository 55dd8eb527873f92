/*
 * Reads a PE image from memory: the constructor goes from the MZ header to the PE header, the
 * section table and the resource tree, filling the public fields on the way, and OfType filters
 * what it collected. Reader does the reads and turns an offset past the end into
 * std::runtime_error. The sections come before the resources, whose virtual addresses need them to
 * become file offsets.
 */
#include "pe_file.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "test_support.h"

namespace {

class Reader {
 public:
  explicit Reader(std::string data) : data_(std::move(data)) {}
  uint32_t U16(size_t at) const { return Bytes(at, 2); }
  uint32_t U32(size_t at) const { return Bytes(at, 4); }
  std::string Slice(size_t at, size_t n) const {
    Check(at, n);
    return data_.substr(at, n);
  }

 private:
  void Check(size_t at, size_t n) const {
    // Compares n with what is left after at, since at + n could wrap round for huge values.
    if (at > data_.size() || n > data_.size() - at) throw std::runtime_error("truncated PE file");
  }
  uint32_t Bytes(size_t at, size_t n) const {
    Check(at, n);
    uint32_t value = 0;
    for (size_t i = n; i-- > 0;) value = value << 8 | static_cast<unsigned char>(data_[at + i]);
    return value;
  }
  std::string data_;
};

// The constructor fills this by position, so the order of the members matters.
struct Section {
  uint32_t address, size, raw_offset, raw_size;
};

}  // namespace

PeFile::PeFile(const std::string& path) {
  Reader r(test::ReadFile(path));
  if (r.Slice(0, 2) != "MZ") throw std::runtime_error(path + ": no MZ header");
  const size_t pe = r.U32(0x3C);
  if (r.Slice(pe, 4) != std::string("PE\0\0", 4)) throw std::runtime_error(path + ": no PE header");
  machine = static_cast<uint16_t>(r.U16(pe + 4));
  const uint32_t symbol_table = r.U32(pe + 12);
  symbol_count = r.U32(pe + 16);
  const uint32_t section_count = r.U16(pe + 6);
  const size_t optional = pe + 24;
  const uint32_t optional_size = r.U16(pe + 20);
  // PE32+ has wider fields, which moves the directories from 96 to 112; the subsystem is at 68 in
  // both.
  const bool pe32_plus = r.U16(optional) == 0x20B;
  subsystem = static_cast<uint16_t>(r.U16(optional + 68));
  const size_t directories = optional + (pe32_plus ? 112 : 96);
  const uint32_t directory_count = r.U32(optional + (pe32_plus ? 108 : 92));

  std::vector<Section> sections;
  for (uint32_t i = 0; i < section_count; ++i) {
    size_t s = optional + optional_size + 40 * i;
    sections.push_back({r.U32(s + 12), r.U32(s + 8), r.U32(s + 20), r.U32(s + 16)});
    std::string name = r.Slice(s, 8);
    // A name of eight characters has no NUL: find then gives npos and substr keeps it whole.
    name = name.substr(0, name.find('\0'));
    // "/<n>": a longer name, at offset n of the string table that follows
    // the symbol table (the linker gives debug sections such names).
    if (name.size() > 1 && name[0] == '/' && symbol_table != 0) {
      // A symbol takes 18 bytes: with 10 symbols, "/4" is read at symbol_table + 184.
      size_t at = symbol_table + 18 * size_t{symbol_count} + std::stoul(name.substr(1));
      name.clear();
      for (char c; (c = r.Slice(at, 1)[0]) != '\0'; ++at) name += c;
    }
    this->sections.push_back(name);
  }
  auto offset_of = [&](uint32_t rva) -> size_t {
    for (const Section& s : sections) {
      // For a section at 0x1000 stored at 0x400, address 0x1010 becomes 0x410. Testing rva >=
      // s.address first keeps the subtraction from wrapping.
      if (rva >= s.address && rva - s.address < std::max(s.size, s.raw_size)) return s.raw_offset + (rva - s.address);
    }
    throw std::runtime_error("address outside the sections");
  };

  if (directory_count <= 2 || r.U32(directories + 2 * 8) == 0) return;  // no resources
  const size_t base = offset_of(r.U32(directories + 2 * 8));

  // The tree has three levels: type, name, language.
  auto label = [&](uint32_t name_field) {
    // With the high bit clear the field is a number, so 3 becomes "#3"; with it set, the rest is
    // the offset from base of a counted UTF-16 name.
    if (!(name_field & 0x80000000u)) return "#" + std::to_string(name_field);
    size_t at = base + (name_field & 0x7FFFFFFF);
    std::string text;
    for (uint32_t i = 0, n = r.U16(at); i < n; ++i) text += static_cast<char>(r.U16(at + 2 + 2 * i));
    return text;
  };
  auto entries = [&](size_t directory) {
    std::vector<std::pair<uint32_t, uint32_t>> list;
    uint32_t count = r.U16(directory + 12) + r.U16(directory + 14);
    for (uint32_t i = 0; i < count; ++i)
      list.emplace_back(r.U32(directory + 16 + 8 * i), r.U32(directory + 20 + 8 * i));
    return list;
  };
  for (auto [type, types_next] : entries(base)) {
    for (auto [name, names_next] : entries(base + (types_next & 0x7FFFFFFF))) {
      for (auto [language, data_entry] : entries(base + (names_next & 0x7FFFFFFF))) {
        size_t entry = base + data_entry;
        PeResource resource;
        resource.type = label(type);
        resource.name = label(name);
        resource.language = static_cast<uint16_t>(language);
        // The leaf holds a virtual address, unlike the offsets from base above, so it goes through
        // offset_of.
        resource.data = r.Slice(offset_of(r.U32(entry)), r.U32(entry + 4));
        resources.push_back(std::move(resource));
      }
    }
  }
}

// The pointers refer into resources and hold only while that vector lives unchanged.
std::vector<const PeResource*> PeFile::OfType(const std::string& type) const {
  std::vector<const PeResource*> found;
  for (const PeResource& resource : resources) {
    if (resource.type == type) found.push_back(&resource);
  }
  return found;
}
