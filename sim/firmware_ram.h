// The firmware's RAM read by name, for a harness that watches what the firmware keeps (its
// counters, its log buffers, the sentence being received): the host build's objects at the
// addresses the linker gave them, the chip image's through its ELF symbol table. This is the
// one way the simulator looks into the firmware besides its registers.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class FirmwareRam {
 public:
  virtual ~FirmwareRam() = default;
  // Size of the object `symbol`, 0 if the firmware has none.
  virtual size_t size(std::string_view symbol) const = 0;
  // Copies `n` bytes from `offset` within `symbol`; false if that is outside the object.
  virtual bool read(std::string_view symbol, size_t offset, void *dst, size_t n) const = 0;

  template <class T>
  T value(std::string_view symbol, size_t offset = 0) const {
    T v{};
    read(symbol, offset, &v, sizeof v);
    return v;
  }
};

// Objects of the program itself (the host build), listed with their addresses and sizes.
class HostFirmwareRam : public FirmwareRam {
 public:
  struct Object {
    std::string name;
    const void *address;
    size_t size;
  };
  explicit HostFirmwareRam(std::vector<Object> objects) : objects_(std::move(objects)) {}

  size_t size(std::string_view symbol) const override {
    const Object *o = find(symbol);
    return o ? o->size : 0;
  }
  bool read(std::string_view symbol, size_t offset, void *dst, size_t n) const override {
    const Object *o = find(symbol);
    if (!o || offset > o->size || n > o->size - offset) return false;
    std::memcpy(dst, static_cast<const char *>(o->address) + offset, n);
    return true;
  }

 private:
  const Object *find(std::string_view symbol) const {
    for (const Object &o : objects_)
      if (o.name == symbol) return &o;
    return nullptr;
  }
  std::vector<Object> objects_;
};

}  // namespace sim
