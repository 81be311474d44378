#include "analytics/cpu_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

namespace quorent::analytics {
namespace {

constexpr std::uint32_t kFma = 1u << 12;
constexpr std::uint32_t kAvx = 1u << 28;
constexpr std::uint32_t kHypervisorBit = 1u << 31;
constexpr std::uint32_t kAvx2 = 1u << 5;
constexpr std::uint32_t kHypervisorLeaf = 0x40000000;

// Register values recorded from a processor; leaves it was not asked about read as
// zeros, as on a processor that lacks them.
struct RecordedCpu {
  std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegisters> leaves;
  Cpuid cpuid() const {
    return [this](std::uint32_t leaf, std::uint32_t subleaf) {
      auto it = leaves.find({leaf, subleaf});
      return it == leaves.end() ? CpuidRegisters{} : it->second;
    };
  }
};

std::uint32_t little_endian(std::string_view four) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<std::uint8_t>(four[static_cast<std::size_t>(i)]);
  return value;
}

// The hypervisor leaf naming `signature` (twelve bytes: EBX, ECX, EDX).
CpuidRegisters signature_leaf(std::string_view signature) {
  return CpuidRegisters{kHypervisorLeaf + 1, little_endian(signature.substr(0, 4)), little_endian(signature.substr(4, 4)),
                        little_endian(signature.substr(8, 4))};
}

RecordedCpu virtualised(CpuidRegisters hypervisor_leaf) {
  RecordedCpu cpu;
  cpu.leaves[{0, 0}] = {13, 0, 0, 0};
  cpu.leaves[{1, 0}] = {0, 0, kFma | kHypervisorBit, 0};
  cpu.leaves[{7, 0}] = {0, kAvx2, 0, 0};
  cpu.leaves[{kHypervisorLeaf, 0}] = hypervisor_leaf;
  return cpu;
}

TEST(CpuInfo, FeatureBitsByHighestLeaf) {
  RecordedCpu hypervisor_bit_clear = virtualised(signature_leaf("VMwareVMware"));
  hypervisor_bit_clear.leaves[{1, 0}].ecx = kAvx;
  const struct {
    const char* name;
    RecordedCpu cpu;
    CpuInfo expected;
  } cases[] = {
      // Highest basic leaf 0: nothing is known.
      {"no leaves", RecordedCpu{{{{0, 0}, {0, 0, 0, 0}}}}, CpuInfo{}},
      // Below leaf 7: AVX2 is unknown, the rest are booleans.
      {"leaf 6", RecordedCpu{{{{0, 0}, {6, 0, 0, 0}}, {{1, 0}, {0, 0, kFma | kAvx, 0}}, {{7, 0}, {0, kAvx2, 0, 0}}}},
       CpuInfo{std::nullopt, true, true, std::nullopt, false}},
      {"leaf 7", RecordedCpu{{{{0, 0}, {7, 0, 0, 0}}, {{1, 0}, {0, 0, kAvx, 0}}, {{7, 0}, {0, kAvx2, 0, 0}}}},
       CpuInfo{std::nullopt, false, true, true, false}},
      {"leaf 13 without AVX2", RecordedCpu{{{{0, 0}, {13, 0, 0, 0}}, {{1, 0}, {0, 0, kFma, 0}}}},
       CpuInfo{std::nullopt, true, false, false, false}},
      // The hypervisor bit with a silent hypervisor leaf: virtualised, under no name.
      {"hypervisor leaf answers 0", virtualised(CpuidRegisters{}), CpuInfo{std::nullopt, true, false, true, true}},
      // Without the bit the hypervisor leaf is not asked, whatever it would say.
      {"hypervisor bit clear", hypervisor_bit_clear, CpuInfo{std::nullopt, false, true, true, false}},
      {"KVM", virtualised(signature_leaf(std::string_view("KVMKVMKVM\0\0\0", 12))),
       CpuInfo{Hypervisor{HypervisorKind::KVM}, true, false, true, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_info(c.cpu.cpuid()), c.expected) << c.name;
}

TEST(CpuInfo, HypervisorSignatures) {
  const struct {
    std::string signature;
    std::string text;
  } cases[] = {
      {"XenVMMXenVMM", "Xen"},
      {"VMwareVMware", "VMware"},
      {"Microsoft Hv", "HyperV"},
      {std::string("KVMKVMKVM\0\0\0", 12), "KVM"},
      {"VBoxVBoxVBox", "VirtualBox"},
      {"TCGTCGTCGTCG", "QEMU"},
      {"bhyve bhyve ", "Bhyve"},
      {"BHyVE BHyVE ", "Bhyve"},
      {std::string("QNXQVMBSQG\0\0", 12), "QNX"},
      {"ACRNACRNACRN", "ACRN"},
      // All three registers must match: a known first register alone is not enough.
      {"VMwaXXXXXXXX", "Unknown:" + std::to_string(little_endian("VMwa")) + ":" +
                           std::to_string(little_endian("XXXX")) + ":" + std::to_string(little_endian("XXXX"))},
      {"KVMKVMKVM   ", "Unknown:" + std::to_string(little_endian("KVMK")) + ":" +
                           std::to_string(little_endian("VMKV")) + ":" + std::to_string(little_endian("M   "))},
  };
  for (const auto& c : cases) {
    const CpuInfo info = cpu_info(virtualised(signature_leaf(c.signature)).cpuid());
    EXPECT_EQ(hypervisor_text(info.hypervisor), c.text) << c.signature;
    EXPECT_EQ(info.hypervisor_present, true);
  }
  CpuidRegisters numbers{kHypervisorLeaf, 1, 2, 3};
  EXPECT_EQ(hypervisor_text(cpu_info(virtualised(numbers).cpuid()).hypervisor), "Unknown:1:2:3");
  EXPECT_EQ(hypervisor_text(std::nullopt), "None");
}

// The process-wide answer is this processor's, asked once.
TEST(CpuInfo, ThisProcessor) {
  const CpuInfo& first = CPU_INFO();
  EXPECT_EQ(&first, &CPU_INFO());
  EXPECT_EQ(first, cpu_info());
#if defined(__x86_64__)
  // Every x86-64 processor reports leaf 1.
  EXPECT_TRUE(first.fma.has_value());
  EXPECT_TRUE(first.avx.has_value());
  EXPECT_TRUE(first.hypervisor_present.has_value());
#endif
}

}  // namespace
}  // namespace quorent::analytics
