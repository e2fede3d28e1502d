// What the simulator needs to know of ARM7TDMI-S instructions (ARM state): their cycle counts
// and whether a translated block is a loop that can be skipped.
//
// Cycles follow the ARM7TDMI-S Technical Reference Manual's instruction cycle timings (ch. 6,
// in S, N and I cycles), with the memory system of this board: code runs from flash through
// the Memory Accelerator Module, which the boot code leaves fully enabled (MAMCR = 2) with
// MAMTIM = 3 as UM10139 ch. 4 advises above 40 MHz. A sequential fetch hits the MAM's
// prefetch buffer (1 cycle); a non-sequential one (a taken branch, a write of the PC, an
// exception entry) refills from flash in MAMTIM cycles: kFlashRefill more. A data access to
// RAM or a literal in flash is one cycle; a register access adds the bus's own cycles on the
// board (BoardOptions::access_cycles). A multiply is charged m = 2 internal cycles (the
// multiplier's early termination depends on its value, which a block's timing cannot know).
// A conditional instruction is charged as if it executed, except a block's final branch,
// which is charged taken or not as the next block shows. A taken branch into the same MAM
// line as the branch before it hits the MAM's branch trail buffer: no refill (a tight loop).
#pragma once

#include <cstdint>
#include <vector>

namespace sim::arm7 {

inline constexpr uint32_t kFlashRefill = 2;  // MAMTIM 3 less the hit's 1
inline constexpr uint32_t kMultiplyM = 2;

// One data-processing instruction of a countable loop's body.
struct DpInsn {
  uint8_t op = 0;  // opcode, bits 24:21
  bool s = false;
  bool imm = false;
  uint8_t rd = 0, rn = 0, rm = 0;
  uint32_t operand = 0;  // the rotated immediate
};

enum class LoopKind : uint8_t {
  None,
  // Register-only instructions and a conditional branch back to the block's start: the pass
  // count follows from the registers (a delay loop).
  Countable,
  // An unconditional branch to itself: nothing leaves it but an interrupt or a reset.
  SelfBranch,
};

struct BlockInfo {
  uint32_t addr = 0, size = 0;
  uint32_t insns = 0;
  uint32_t cycles = 0;       // run through, with a conditional branch at its end not taken
  uint32_t taken_extra = 0;  // more when that final conditional branch is taken
  bool cond_branch_end = false;
  bool ends_with_branch = false;  // its last instruction always moves the PC (refill charged)
  bool moves_sp_down = false;  // pushes or lowers SP: the stack bound is checked after it
  LoopKind loop = LoopKind::None;
  uint8_t branch_cond = 0;
  std::vector<DpInsn> body;  // a countable loop's instructions before its branch
};

// `words` are the block's instructions, `addr` the first one's address.
BlockInfo analyse(const uint32_t *words, uint32_t addr, uint32_t size);

// A countable loop's passes: `regs` (r0-r15) advance by one pass; returns whether the final
// branch is taken after it, and the result of the pass's last flag-setting instruction.
bool run_pass(const BlockInfo &b, uint32_t regs[16], uint32_t &flag_result);

// Whether a condition field passes with flags NZCV (bits 31:28 of the CPSR).
bool condition_passes(uint8_t cond, uint32_t nzcv);

}  // namespace sim::arm7
