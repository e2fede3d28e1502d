/*
 * Reads a chip image into memory once, checks that it is a 32-bit little-endian ARM executable,
 * and then answers lookups by name and by address. Loading takes the program headers first, for
 * the bytes to place, then the section headers, for the symbol tables. Two indexes built last, one
 * by name and one of code by address, hold positions in the symbol vector, which must not be
 * reordered afterwards. Damaged headers or segments throw ElfError, while a symbol with an
 * unusable name is just skipped, and an image without symbols still loads.
 */
#include "sim/arm/elf.h"

#include <cxxabi.h>
#include <elf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

namespace sim {

namespace {

std::string demangled(const std::string &raw) {
  int status = 0;
  // The demangler allocates its result with malloc, hence the free deleter. A name it rejects
  // comes back unchanged.
  std::unique_ptr<char, decltype(&std::free)> d(abi::__cxa_demangle(raw.c_str(), nullptr, nullptr, &status),
                                                &std::free);
  if (status != 0 || !d) return raw;
  std::string s = d.get();
  // "(anonymous namespace)::x(int)" -> "x"; "delay_ms(int)" -> "delay_ms"
  for (size_t p; (p = s.find("(anonymous namespace)::")) != std::string::npos;) s.erase(p, 23);
  // The parameter list goes before the scope, since parameter types may hold "::" too:
  // "a::f(b::c)" becomes "a::f", then "f".
  if (auto p = s.find('('); p != std::string::npos && p > 0) s.erase(p);
  if (auto p = s.rfind("::"); p != std::string::npos) s.erase(0, p + 2);
  return s;
}

template <class T>
T at(const std::vector<uint8_t> &file, uint64_t off, const std::string &path) {
  // Subtracting only after the first test keeps this from wrapping: in a 100-byte file, 16 bytes
  // at offset 90 fail because 16 > 10.
  if (off > file.size() || sizeof(T) > file.size() - off) throw ElfError(path + ": truncated ELF file");
  T v;
  std::memcpy(&v, file.data() + off, sizeof v);
  return v;
}

}  // namespace

ElfImage ElfImage::load(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ElfError(path + ": cannot read the chip image");
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  auto eh = at<Elf32_Ehdr>(file, 0, path);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) throw ElfError(path + ": not an ELF file");
  if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM ||
      eh.e_type != ET_EXEC)
    throw ElfError(path + ": not a 32-bit little-endian ARM executable");

  ElfImage img;
  img.path_ = path;
  img.entry_ = eh.e_entry;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    auto ph = at<Elf32_Phdr>(file, uint64_t{eh.e_phoff} + uint64_t{i} * eh.e_phentsize, path);
    // A segment with no file bytes, such as one holding only zeroed data, has nothing to store.
    if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
    if (ph.p_offset > file.size() || ph.p_filesz > file.size() - ph.p_offset)
      throw ElfError(path + ": a load segment lies outside the file");
    ElfSegment seg;
    seg.load_addr = ph.p_paddr;
    seg.bytes.assign(file.begin() + ph.p_offset, file.begin() + ph.p_offset + ph.p_filesz);
    img.segments_.push_back(std::move(seg));
  }
  if (img.segments_.empty()) throw ElfError(path + ": no load segment");

  // All headers are gathered first because a symbol table refers by index to its string table and
  // to the sections of its symbols.
  std::vector<Elf32_Shdr> sections;
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    sections.push_back(at<Elf32_Shdr>(file, uint64_t{eh.e_shoff} + uint64_t{i} * eh.e_shentsize, path));
  for (const Elf32_Shdr &sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
    const Elf32_Shdr &strtab = sections[sh.sh_link];
    for (uint64_t off = sh.sh_offset; off + sizeof(Elf32_Sym) <= uint64_t{sh.sh_offset} + sh.sh_size;
         off += sizeof(Elf32_Sym)) {
      auto sym = at<Elf32_Sym>(file, off, path);
      if (sym.st_name == 0 || sym.st_name >= strtab.sh_size) continue;
      const uint64_t name_off = uint64_t{strtab.sh_offset} + sym.st_name;
      if (name_off >= file.size()) continue;
      const char *p = reinterpret_cast<const char *>(file.data() + name_off);
      std::string raw(p, strnlen(p, file.size() - name_off));
      // Mapping symbols ($a, $d, $t) mark code and data, not objects.
      if (raw.empty() || raw[0] == '$') continue;
      const int type = ELF32_ST_TYPE(sym.st_info);
      if (type == STT_SECTION || type == STT_FILE) continue;
      ElfSymbol s;
      s.raw = raw;
      s.name = demangled(raw);
      s.value = sym.st_value;
      s.size = sym.st_size;
      s.absolute = sym.st_shndx == SHN_ABS;
      // Reserved section indexes such as SHN_ABS lie outside the vector, so they must not be used
      // to index it.
      if (!s.absolute && sym.st_shndx < sections.size())
        s.code = (sections[sym.st_shndx].sh_flags & SHF_EXECINSTR) != 0 && type != STT_OBJECT;
      img.symbols_.push_back(std::move(s));
    }
  }
  for (size_t i = 0; i < img.symbols_.size(); ++i) {
    const ElfSymbol &s = img.symbols_[i];
    // emplace keeps an existing key. With f(int) and f(char), "f" finds whichever comes first in
    // the table; the other needs its raw name.
    img.by_name_.emplace(s.raw, i);
    img.by_name_.emplace(s.name, i);  // the first of equal demangled names wins
    if (s.code) img.code_by_addr_.push_back(i);
  }
  std::sort(img.code_by_addr_.begin(), img.code_by_addr_.end(),
            [&](size_t a, size_t b) { return img.symbols_[a].value < img.symbols_[b].value; });
  return img;
}

const ElfSymbol *ElfImage::symbol(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &symbols_[it->second];
}

uint32_t ElfImage::address(std::string_view name) const {
  const ElfSymbol *s = symbol(name);
  if (!s) throw ElfError(path_ + ": no symbol " + std::string(name));
  return s->value;
}

std::string ElfImage::where(uint32_t addr) const {
  auto it = std::upper_bound(code_by_addr_.begin(), code_by_addr_.end(), addr,
                             [&](uint32_t a, size_t i) { return a < symbols_[i].value; });
  // The candidate is the last symbol starting at or below addr. With one at 0x100 of size 0x20 and
  // the next at 0x200, 0x110 gives the first and 0x130 gives "". A symbol of size 0 reaches up to
  // the next one.
  if (it == code_by_addr_.begin()) return "";
  const ElfSymbol &s = symbols_[*std::prev(it)];
  if (s.size && addr >= s.value + s.size) return "";
  return s.name;
}

}  // namespace sim
