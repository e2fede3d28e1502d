// The chip image as the linker left it: the load segments (what the flash programmer would
// write) and the symbol table, from a 32-bit little-endian ARM ELF file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  uint32_t load_addr;  // where the bytes are stored (the LMA: flash for .data's image too)
  std::vector<uint8_t> bytes;
};

struct ElfSymbol {
  std::string name;  // demangled, without the parameter list ("delay_ms", "heap_ptr")
  std::string raw;   // as in the table ("_Z8delay_msi")
  uint32_t value = 0;
  uint32_t size = 0;
  bool code = false;      // in an executable section (a function or an assembler label)
  bool absolute = false;  // an assembler constant (.equ): its value is the number itself
};

class ElfImage {
 public:
  // Throws ElfError when the file is not an ARM ELF executable it can load.
  static ElfImage load(const std::string &path);

  const std::string &path() const { return path_; }
  uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment> &segments() const { return segments_; }
  // By demangled name or by the name as in the table.
  const ElfSymbol *symbol(std::string_view name) const;
  uint32_t address(std::string_view name) const;  // throws ElfError when missing
  // The code symbol an address falls in ("" if none), for diagnostics.
  std::string where(uint32_t addr) const;

 private:
  std::string path_;
  uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
  std::map<std::string, size_t, std::less<>> by_name_;
  std::vector<size_t> code_by_addr_;  // indexes of code symbols, by address
};

}  // namespace sim
