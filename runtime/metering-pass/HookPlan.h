//===- HookPlan.h - where the metering pass puts its hooks ---------------------------------===//
//
// The plan of one function: which block charges go together into one hook and where each hook
// goes. Every plan leaves the accumulators, at every call that may reach a commit and at every
// return, exactly where one hook per block would leave them; the fuel stop is decided inside
// the commit, so it too happens at the same commit with the same signature.
//
//===----------------------------------------------------------------------------------------===//

#ifndef KEL_METERING_PASS_HOOK_PLAN_H
#define KEL_METERING_PASS_HOOK_PLAN_H

#include "llvm/ADT/ArrayRef.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/PassManager.h"

#include <cstdint>

namespace llvm {
class BasicBlock;
class Function;
class Instruction;
class Value;
} // namespace llvm

namespace kel::metering {

// The build-time charge of one block: its fuel count and its signature constant.
struct BlockCharge {
    llvm::BasicBlock* Block;
    uint64_t Fuel;
    uint64_t Constant;
};

// One hook: charges Fuel and folds Constant once, or, with Times, charges Times * Fuel +
// BaseFuel and folds Constant when Times is odd, EvenConstant when it is even (a constant
// folded an even number of times cancels). It goes immediately before At.
struct Hook {
    llvm::Instruction* At;
    uint64_t Fuel;
    uint64_t Constant;
    llvm::Value* Times = nullptr;
    uint64_t BaseFuel = 0;
    uint64_t EvenConstant = 0;
};

struct PlanOptions {
    bool Merge;
    bool MergeAcrossExits;
    bool Speculate; // take the likelier arm's charge at the branch (with Merge)
    bool Hoist;
    bool FromTakenCount;   // a hoisted loop charged from its backedge-taken count (with Hoist)
    bool DeadEndFromBound; // a dead end counts the iterations left from the loop's bound
    bool FoldPreheader;    // the preheader's own hook joins its loop's hook (with Hoist)
};

// Hooks for `Charges` (blocks of F, in F's order), planned after the commits are in.
// Hoisting expands trip counts into loop preheaders, so F may gain instructions; its blocks
// are unchanged.
llvm::SmallVector<Hook, 32> planHooks(llvm::Function& F, llvm::ArrayRef<BlockCharge> Charges,
                                      llvm::FunctionAnalysisManager& FAM, PlanOptions Options);

// Calls that can reach a commit: every call but an intrinsic's (inline asm cannot call back).
bool mayReachCommit(const llvm::Instruction& I);

} // namespace kel::metering

#endif
