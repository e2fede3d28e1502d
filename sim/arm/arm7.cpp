#include "sim/arm/arm7.h"

namespace sim::arm7 {

namespace {

constexpr uint32_t kPc = 15, kSp = 13;
enum Op : uint8_t { AND, EOR, SUB, RSB, ADD, ADC, SBC, RSC, TST, TEQ, CMP, CMN, ORR, MOV, BIC, MVN };

bool is_compare(uint32_t op) { return op >= TST && op <= CMN; }

uint32_t rotated_imm(uint32_t insn) {
  uint32_t v = insn & 0xFFu, rot = ((insn >> 8) & 0xFu) * 2;
  return rot ? (v >> rot) | (v << (32 - rot)) : v;
}

// Cycles of one instruction (TRM ch. 6), with the PC's refill from flash where it moves.
uint32_t cycles_of(uint32_t insn, bool &writes_pc) {
  writes_pc = false;
  if ((insn >> 28) == 0xF) return 1;  // never executed on ARMv4
  const uint32_t refill = 2 + 1 + kFlashRefill;  // 2S + 1N, the N from flash
  if ((insn & 0x0FFFFFF0u) == 0x012FFF10u) {  // BX
    writes_pc = true;
    return refill;
  }
  switch ((insn >> 25) & 7u) {
    case 0:
    case 1: {
      if ((insn & 0x0FC000F0u) == 0x00000090u)  // MUL, MLA
        return 1 + kMultiplyM + ((insn >> 21) & 1u);
      if ((insn & 0x0F8000F0u) == 0x00800090u)  // UMULL, UMLAL, SMULL, SMLAL
        return 1 + kMultiplyM + 1 + ((insn >> 21) & 1u);
      if ((insn & 0x0FB00FF0u) == 0x01000090u) return 4;  // SWP: 1S + 2N + 1I
      if (!(insn & (1u << 25)) && (insn & 0x90u) == 0x90u) {  // LDRH/STRH/LDRSB/LDRSH
        const bool load = (insn >> 20) & 1u;
        if (load && ((insn >> 12) & 0xFu) == kPc) {
          writes_pc = true;
          return 2 + 2 + 1 + kFlashRefill;
        }
        return load ? 3 : 2;
      }
      if ((insn & 0x0FB000F0u) == 0x01000000u || (insn & 0x0DB0F000u) == 0x0120F000u) return 1;  // MRS, MSR
      // Data processing: 1S, +1I for a shift by a register, +1S +1N when it writes the PC.
      uint32_t c = 1;
      if (!(insn & (1u << 25)) && (insn & 0x10u)) c += 1;
      const uint32_t op = (insn >> 21) & 0xFu;
      if (!is_compare(op) && ((insn >> 12) & 0xFu) == kPc) {
        writes_pc = true;
        c += 1 + 1 + kFlashRefill;
      }
      return c;
    }
    case 2:
    case 3: {  // LDR, STR
      if ((insn & (1u << 25)) && (insn & 0x10u)) return 4;  // undefined
      const bool load = (insn >> 20) & 1u;
      const bool literal = ((insn >> 16) & 0xFu) == kPc;
      if (load && ((insn >> 12) & 0xFu) == kPc) {
        writes_pc = true;
        return 2 + 2 + 1 + kFlashRefill;  // 2S + 2N + 1I
      }
      if (load) return 3 + (literal ? kFlashRefill : 0);  // 1S + 1N + 1I
      return 2;                                            // 2N
    }
    case 4: {  // LDM, STM
      const uint32_t n = static_cast<uint32_t>(__builtin_popcount(insn & 0xFFFFu));
      const bool load = (insn >> 20) & 1u;
      if (load && (insn & (1u << kPc))) {
        writes_pc = true;
        return n + 1 + 2 + 1 + kFlashRefill;  // (n+1)S + 2N + 1I
      }
      return load ? n + 2 : (n ? n + 1 : 2);  // nS + 1N + 1I; (n-1)S + 2N
    }
    case 5:  // B, BL
      writes_pc = true;
      return refill;
    case 6:
      return 1;  // coprocessor transfers: none on this core
    default:
      if ((insn & 0x0F000000u) == 0x0F000000u) {  // SWI
        writes_pc = true;
        return refill;
      }
      return 1;  // coprocessor data operations, register transfers
  }
}

bool lowers_sp(uint32_t insn) {
  const uint32_t cls = (insn >> 25) & 7u;
  if (cls == 4) return ((insn >> 16) & 0xFu) == kSp && !((insn >> 20) & 1u);  // STM sp!
  if (cls == 2 || cls == 3) return ((insn >> 16) & 0xFu) == kSp && !((insn >> 23) & 1u) && ((insn >> 21) & 1u);
  if (cls <= 1 && ((insn >> 12) & 0xFu) == kSp) {
    const uint32_t op = (insn >> 21) & 0xFu;
    return !is_compare(op);
  }
  return false;
}

// A register-only instruction that a countable loop may hold: ADD, SUB, RSB, CMP, CMN, MOV,
// MVN with an immediate or an unshifted register, unconditional, away from the PC.
bool countable(uint32_t insn, DpInsn &d) {
  if ((insn >> 28) != 0xE || ((insn >> 26) & 3u) != 0) return false;
  const bool imm = (insn >> 25) & 1u;
  if (!imm && (insn & 0xFF0u)) return false;  // a shifted register
  const uint32_t op = (insn >> 21) & 0xFu;
  if (op != ADD && op != SUB && op != RSB && op != CMP && op != CMN && op != MOV && op != MVN) return false;
  if ((insn & 0x0FC000F0u) == 0x00000090u) return false;  // a multiply's encoding
  d.op = static_cast<uint8_t>(op);
  d.s = (insn >> 20) & 1u;
  d.imm = imm;
  d.rn = (insn >> 16) & 0xFu;
  d.rd = (insn >> 12) & 0xFu;
  d.rm = insn & 0xFu;
  d.operand = imm ? rotated_imm(insn) : 0;
  if (is_compare(op) && !d.s) return false;
  if (d.rd == kPc || d.rn == kPc || (!imm && d.rm == kPc)) return false;
  return true;
}

}  // namespace

bool condition_passes(uint8_t cond, uint32_t nzcv) {
  const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
  switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return true;
    default: return false;
  }
}

BlockInfo analyse(const uint32_t *words, uint32_t addr, uint32_t size) {
  BlockInfo b;
  b.addr = addr;
  b.size = size;
  b.insns = size / 4;
  for (uint32_t i = 0; i < b.insns; ++i) {
    const uint32_t insn = words[i];
    bool writes_pc = false;
    uint32_t c = cycles_of(insn, writes_pc);
    const bool last = i + 1 == b.insns;
    if (last && ((insn >> 25) & 7u) == 5 && (insn >> 28) != 0xE && (insn >> 28) != 0xF) {
      // A conditional branch ends the block: charged not taken (1S) until the next block shows.
      b.cond_branch_end = true;
      b.taken_extra = c - 1;
      c = 1;
    }
    if (last && writes_pc && !b.cond_branch_end && (insn >> 28) == 0xE) b.ends_with_branch = true;
    b.cycles += c;
    b.moves_sp_down = b.moves_sp_down || lowers_sp(insn);
  }
  if (b.insns == 0) return b;

  // Loops: the last instruction a branch (not BL) back to the block's start.
  const uint32_t br = words[b.insns - 1];
  if (((br >> 24) & 0xFu) != 0xA) return b;  // B without link
  const int32_t offset = static_cast<int32_t>(br << 8) >> 6;
  const uint32_t target = addr + (b.insns - 1) * 4 + 8 + static_cast<uint32_t>(offset);
  if (target != addr) return b;
  const uint8_t cond = static_cast<uint8_t>(br >> 28);
  if (b.insns == 1) {
    if (cond == 0xE) b.loop = LoopKind::SelfBranch;
    return b;
  }
  if (cond >= 0xE) return b;
  bool sets_flags = false;
  for (uint32_t i = 0; i + 1 < b.insns; ++i) {
    DpInsn d;
    if (!countable(words[i], d)) return b;
    sets_flags = sets_flags || d.s;
    b.body.push_back(d);
  }
  if (!sets_flags) {
    b.body.clear();
    return b;
  }
  b.loop = LoopKind::Countable;
  b.branch_cond = cond;
  return b;
}

bool run_pass(const BlockInfo &b, uint32_t regs[16], uint32_t &flag_result) {
  uint32_t nzcv = 0;
  for (const DpInsn &d : b.body) {
    const uint32_t a = regs[d.rn];
    const uint32_t m = d.imm ? d.operand : regs[d.rm];
    uint64_t wide = 0;
    uint32_t r = 0;
    bool carry = (nzcv >> 1) & 1u, overflow = nzcv & 1u;
    switch (d.op) {
      case ADD:
      case CMN:
        wide = uint64_t{a} + m;
        r = static_cast<uint32_t>(wide);
        carry = wide >> 32;
        overflow = ((a ^ r) & (m ^ r)) >> 31;
        break;
      case SUB:
      case CMP:
        r = a - m;
        carry = a >= m;
        overflow = ((a ^ m) & (a ^ r)) >> 31;
        break;
      case RSB:
        r = m - a;
        carry = m >= a;
        overflow = ((m ^ a) & (m ^ r)) >> 31;
        break;
      case MOV: r = m; break;
      case MVN: r = ~m; break;
      default: break;
    }
    if (!is_compare(d.op)) regs[d.rd] = r;
    if (d.s) {
      flag_result = r;
      nzcv = (r >> 31) << 3 | (r == 0 ? 4u : 0u) | (nzcv & 3u);
      if (d.op != MOV && d.op != MVN) nzcv = (nzcv & 0xCu) | (carry ? 2u : 0u) | (overflow ? 1u : 0u);
    }
  }
  return condition_passes(b.branch_cond, nzcv);
}

}  // namespace sim::arm7
