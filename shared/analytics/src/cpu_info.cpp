/*
 * Reads processor features and the hypervisor's identity through CPUID. `cpu_info` asks for the
 * highest basic leaf, then the feature leaves and, when the hypervisor bit is set, the hypervisor
 * leaf, whose vendor bytes `name_hypervisor` matches against known signatures. The query goes
 * through the passed `Cpuid`, so another source can stand behind it. `CPU_INFO` keeps one result
 * for the process and `hypervisor_text` renders the hypervisor for properties. On processors other
 * than x86, `processor_cpuid` issues no instruction.
 */
#include "analytics/cpu_info.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <string_view>

namespace quorent::analytics {
namespace {

constexpr std::uint32_t kHypervisorLeaf = 0x40000000;

struct Signature {
  std::string_view text;  // twelve bytes: EBX, ECX, EDX, each little-endian
  HypervisorKind kind;
};

constexpr Signature kSignatures[] = {
    {std::string_view("XenVMMXenVMM", 12), HypervisorKind::Xen},
    {std::string_view("VMwareVMware", 12), HypervisorKind::VMware},
    {std::string_view("Microsoft Hv", 12), HypervisorKind::HyperV},
    {std::string_view("KVMKVMKVM\0\0\0", 12), HypervisorKind::KVM},
    {std::string_view("VBoxVBoxVBox", 12), HypervisorKind::VirtualBox},
    {std::string_view("TCGTCGTCGTCG", 12), HypervisorKind::QEMU},
    {std::string_view("bhyve bhyve ", 12), HypervisorKind::Bhyve},
    {std::string_view("BHyVE BHyVE ", 12), HypervisorKind::Bhyve},
    {std::string_view("QNXQVMBSQG\0\0", 12), HypervisorKind::QNX},
    {std::string_view("ACRNACRNACRN", 12), HypervisorKind::ACRN},
};

// The three registers are laid out in EBX, ECX, EDX order, each low byte first; a known signature
// keeps only its kind, and an unmatched one keeps the raw registers for display.
Hypervisor name_hypervisor(const CpuidRegisters& leaf) {
  char bytes[12];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>((leaf.ebx >> (8 * i)) & 0xff);
    bytes[4 + i] = static_cast<char>((leaf.ecx >> (8 * i)) & 0xff);
    bytes[8 + i] = static_cast<char>((leaf.edx >> (8 * i)) & 0xff);
  }
  const std::string_view signature(bytes, sizeof bytes);
  for (const auto& known : kSignatures) {
    if (known.text == signature) return Hypervisor{known.kind, 0, 0, 0};
  }
  return Hypervisor{HypervisorKind::Unknown, leaf.ebx, leaf.ecx, leaf.edx};
}

bool bit(std::uint32_t value, int index) { return ((value >> index) & 1u) != 0; }

}  // namespace

CpuidRegisters processor_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
  CpuidRegisters registers;
#if defined(__x86_64__) || defined(__i386__)
  // __get_cpuid_count would refuse the hypervisor leaf, which lies above the
  // highest basic and below the extended range; the caller checks leaves itself.
  __cpuid_count(leaf, subleaf, registers.eax, registers.ebx, registers.ecx, registers.edx);
#else
  (void)leaf;
  (void)subleaf;
#endif
  return registers;
}

CpuInfo cpu_info(const Cpuid& cpuid) {
  CpuInfo info;
  // Leaf 0's EAX is the highest basic leaf; zero leaves every field of the result unset.
  const std::uint32_t highest = cpuid(0, 0).eax;
  if (highest == 0) return info;
  const std::uint32_t features = cpuid(1, 0).ecx;
  info.fma = bit(features, 12);
  info.avx = bit(features, 28);
  info.hypervisor_present = bit(features, 31);
  // AVX2 is read only when leaf 7 exists; otherwise it stays unset rather than false.
  if (highest >= 7) info.avx2 = bit(cpuid(7, 0).ebx, 5);
  // Set on the line above in this path, so the dereference has a value.
  if (*info.hypervisor_present) {
    const CpuidRegisters leaf = cpuid(kHypervisorLeaf, 0);
    // A zero EAX from the hypervisor leaf leaves the hypervisor unset, which renders as "None".
    if (leaf.eax != 0) info.hypervisor = name_hypervisor(leaf);
  }
  return info;
}

const CpuInfo& CPU_INFO() {
  // Computed on first use and never destroyed.
  static const CpuInfo* info = new CpuInfo(cpu_info());
  return *info;
}

std::string hypervisor_text(const std::optional<Hypervisor>& hypervisor) {
  if (!hypervisor) return "None";
  switch (hypervisor->kind) {
    case HypervisorKind::Xen: return "Xen";
    case HypervisorKind::VMware: return "VMware";
    case HypervisorKind::HyperV: return "HyperV";
    case HypervisorKind::KVM: return "KVM";
    case HypervisorKind::VirtualBox: return "VirtualBox";
    case HypervisorKind::QEMU: return "QEMU";
    case HypervisorKind::Bhyve: return "Bhyve";
    case HypervisorKind::QNX: return "QNX";
    case HypervisorKind::ACRN: return "ACRN";
    case HypervisorKind::Unknown: break;
  }
  // An unrecognised hypervisor shows its raw registers in decimal, e.g. "Unknown:1:2:3".
  return "Unknown:" + std::to_string(hypervisor->ebx) + ":" + std::to_string(hypervisor->ecx) + ":" +
         std::to_string(hypervisor->edx);
}

}  // namespace quorent::analytics
