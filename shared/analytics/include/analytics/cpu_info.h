#pragma once

// What the processor says of itself through CPUID: three instruction-set
// extensions, and whether (and under which hypervisor) it runs virtualised.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quorent::analytics {

enum class HypervisorKind : std::uint8_t { Xen, VMware, HyperV, KVM, VirtualBox, QEMU, Bhyve, QNX, ACRN, Unknown };

// A hypervisor the processor names; an unknown one keeps its signature registers.
struct Hypervisor {
  HypervisorKind kind = HypervisorKind::Unknown;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
  friend bool operator==(const Hypervisor&, const Hypervisor&) = default;
};

// Each optional is absent when the processor does not report the leaf that holds it.
struct CpuInfo {
  std::optional<Hypervisor> hypervisor;
  std::optional<bool> fma;
  std::optional<bool> avx;
  std::optional<bool> avx2;
  std::optional<bool> hypervisor_present;
  friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

struct CpuidRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// One CPUID query: leaf, subleaf.
using Cpuid = std::function<CpuidRegisters(std::uint32_t leaf, std::uint32_t subleaf)>;

// The processor's own CPUID; on a processor without it every leaf reads as zeros.
CpuidRegisters processor_cpuid(std::uint32_t leaf, std::uint32_t subleaf);

// Runs the probe over `cpuid`.
CpuInfo cpu_info(const Cpuid& cpuid = processor_cpuid);

// This processor's answer, probed once per process.
const CpuInfo& CPU_INFO();

// "Xen", "VMware", ..., "Unknown:<ebx>:<ecx>:<edx>" in decimal, "None" when absent.
std::string hypervisor_text(const std::optional<Hypervisor>& hypervisor);

}  // namespace quorent::analytics
