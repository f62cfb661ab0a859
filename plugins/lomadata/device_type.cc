/*
 * Keeps the process-wide list of known device types, seeded with the built-in IQ4 and CW3
 * descriptors, and finds types in it by exact code under one mutex; ExportColumns turns a type's
 * command tables into download columns.
 */
#include "plugins/lomadata/device_type.h"

#include <mutex>

#include "plugins/lomadata/commands.h"

namespace lomadata {
namespace {

// The types the program knows, built-in ones first. Registration happens
// at start; the lock keeps a late one from tearing a lookup.
struct Known {
  std::mutex mu;
  // Seeded when known() first runs, which calls each built-in accessor and stores its descriptor's
  // address.
  std::vector<const DeviceType*> types{&IQ4DeviceType(), &CW3DeviceType()};
};

Known& known() {
  static Known k;
  return k;
}

}  // namespace

std::vector<ExportColumn> DeviceType::ExportColumns() const {
  std::vector<ExportColumn> columns;
  for (const CommandConfig& command : commands()) {
    // Commands without a field table, such as CW3's pack_weights, add no columns.
    if (command.FieldSpecs == nullptr) continue;
    for (const FieldSpec& spec : *command.FieldSpecs) {
      columns.push_back(ExportColumn{command.Name, spec.Name,
                                     spec.Type == FieldTypeInteger || spec.Type == FieldTypeReal});
    }
  }
  return columns;
}

const DeviceType* FindDeviceType(std::string_view code) {
  Known& k = known();
  std::lock_guard lock(k.mu);
  for (const DeviceType* type : k.types) {
    if (type->code == code) return type;
  }
  return nullptr;
}

const DeviceType& DeviceTypeFor(std::string_view code) {
  const DeviceType* type = FindDeviceType(code);
  return type != nullptr ? *type : IQ4DeviceType();
}

std::vector<const DeviceType*> DeviceTypes() {
  Known& k = known();
  std::lock_guard lock(k.mu);
  // Returns a copy, so callers iterate without holding the lock.
  return k.types;
}

linetally::Status RegisterDeviceType(const DeviceType* type) {
  Known& k = known();
  std::lock_guard lock(k.mu);
  for (const DeviceType* other : k.types) {
    // Codes compare exactly, so "CW3" would not clash with "cw3".
    if (other->code == type->code) {
      return linetally::Fail("device type " + std::string(type->code) + " is already known");
    }
  }
  k.types.push_back(type);
  return linetally::Ok();
}

}  // namespace lomadata
