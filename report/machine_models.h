// The machine-model table: what the report prints about the machine for each device-
// configuration pair (model byte = processor family, submodel byte = processor model).
#pragma once

#include <cstddef>
#include <cstdint>

namespace report {

struct MachineModel {
  uint8_t key[2];         // model byte, then submodel byte
  const char* machine;    // machine name
  const char* processor;  // engine
  const char* speed;      // rated speed in MHz
  const char* bus;        // bus type
};

extern const MachineModel kMachineModels[];
extern const size_t kMachineModelCount;

// The first row whose key is the pair, or null. Cannot fail.
const MachineModel* findMachineModel(uint8_t model, uint8_t submodel);

}  // namespace report
