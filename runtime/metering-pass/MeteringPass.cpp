//===- MeteringPass.cpp - fuel and signature hooks for the kel module ----------------------===//
//
// Instruments every function of a translation unit of the module:
//
//  * every basic block whose fuel count k is non-zero is charged by a hook
//      __thread_local_fuel_used += k; __thread_local_runtime_signature ^= C;
//    at its first insertion point (after PHI nodes and the landing pad), or by a hook that it
//    shares (HookPlan.cpp): control-equivalent blocks share one hook with the summed fuel and
//    the exclusive or of their constants, and the blocks that run once per iteration of a loop
//    with a trip count known on entry are charged for all iterations in the loop's preheader;
//  * every `ret` is preceded by a call of __commit_tls, also in functions without hooks.
//    Paths that end in `resume` or `unreachable` make no commit: what they charged stays in
//    the accumulators until the thread's next return from a metered function.
//
// The fuel count of a block is the number of its instructions that do work. Not counted:
// PHI nodes, the terminator, calls and invokes of functions (the callee meters itself),
// annotation intrinsics (debug info, lifetime markers, assumptions), static allocas (part of
// the frame) and EH pads (landingpad and its kin only name the values that the unwinder
// delivers). Free: address arithmetic (getelementptr) and casts that change no bits, which
// mostly fold into the addressing of the access that uses them; truncations and zero
// extensions of integers other than flags (a sub-register, or the implicit widening of a
// narrower result); integer compares (part of what uses them: a branch, which is free, or a
// select, which counts) and index arithmetic by constants; and prefetches, hints that compute
// nothing. Every other instruction, including an intrinsic that expands inline, counts 1, and a
// block with free instructions only counts 1, so that every block that computes anything
// charges.
//
// The signature constant C of a block is a 64-bit mix of the function's name, the block's
// position in the function and the build salt, so the same sources and salt always build the
// same constants. Hooks read their constants from a table of the translation unit (a load
// folded into the exclusive or) rather than from 64-bit immediates in the instruction stream.
//
// Two hook forms give the same accumulator values at every commit:
//
//  * plain: each hook is two read-modify-writes of the thread-locals;
//  * registers: a function keeps its pending fuel and signature in SSA values and adds them
//    to the thread-locals before every call, invoke, resume and commit. Commits happen only
//    inside __commit_tls, which is reached only through a call or a return, and a callee that
//    unwinds out of an invoke finds the caller's part already flushed, so no commit can tell
//    the two forms apart.
//
// The pass runs last in the optimizer pipeline, so the hooks see the final blocks after
// inlining; code merged into a caller commits with the caller. The hooks' loads and stores are
// marked !nosanitize, so a sanitizer build runs the same hooks as the release module.
//
// Options: -kel-metering-salt (the build salt of the constants) and -kel-metering-form (plain
// or registers), whose defaults are the build's; -kel-metering-merge, -kel-metering-hoist and
// -kel-metering-constant-table (each on by default) turn the shared hooks and the table off,
// -kel-metering-speculate (on; with merging only) takes the likelier arm's charge early,
// -kel-metering-hoist-from-taken-count and -kel-metering-fold-preheader (on; with hoisting
// only) charge a hoisted loop from its backedge-taken count and fold the preheader's hook in,
// -kel-metering-dead-end-from-bound (on; with hoisting) has a dead end count from the bound,
// and -kel-metering-merge-across-exits (off: it saves instructions but measured no faster on
// the solver) merges more; none changes a sum at any commit. -kel-metering-charge-addressing
// counts address arithmetic, casts and compares as work again, and -kel-metering-fuel-measure
// chooses an earlier measure (the build's, KEL_FUEL_MEASURE_VERSION, by default); both change
// the fuel counts.
// With -stats the pass counts what it did. -kel-metering-count-hooks (for a benchmark build of
// the module only) makes every hook also add 1 to the global __kel_hooks_run and every flush of
// the register form add 1 to __kel_flushes_run, which the build defines and exports; the
// counting is not metered, so fuel and signature stay those of the module without it.
//
//===----------------------------------------------------------------------------------------===//

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/Statistic.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/PassManager.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/ManagedStatic.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

#include <runtime/metering-pass/HookPlan.h>

#include <algorithm>
#include <cstdint>

using namespace llvm;
using namespace kel::metering;

#ifndef KEL_METERING_SALT
#error "KEL_METERING_SALT must be set by the build"
#endif
#ifndef KEL_FUEL_MEASURE
#error "KEL_FUEL_MEASURE must be set by the build"
#endif
#ifndef KEL_METERING_REGISTER_FORM
#define KEL_METERING_REGISTER_FORM 0
#endif

#define DEBUG_TYPE "kel-metering"

// Counted in release builds of LLVM too, where the plugin usually runs.
ALWAYS_ENABLED_STATISTIC(NumFunctions, "Functions metered");
ALWAYS_ENABLED_STATISTIC(NumHooks, "Block hooks inserted");
ALWAYS_ENABLED_STATISTIC(NumCommits, "Commits inserted before returns");
ALWAYS_ENABLED_STATISTIC(NumFlushes, "Flushes of pending fuel before calls (register form)");
ALWAYS_ENABLED_STATISTIC(NumTableConstants,
                         "Entries of the constant table (a parity pair counts two)");
ALWAYS_ENABLED_STATISTIC(NumFreeBlocks, "Blocks of free instructions only, charged 1");

#if KEL_METERING_PRINT_STATS
// An LLVM built without assertions answers -stats only with "Statistics are disabled"; there
// the plugin prints the statistics collected when LLVM shuts down. Made after the statistics
// registered, this is destroyed before their registry.
struct StatisticsReport {
    ~StatisticsReport() {
        if (AreStatisticsEnabled()) PrintStatistics(errs());
    }
};
ManagedStatic<StatisticsReport> Report;
#endif

namespace {

constexpr const char* FuelName = "__thread_local_fuel_used";
constexpr const char* SignatureName = "__thread_local_runtime_signature";
constexpr const char* CommitName = "__commit_tls";
constexpr const char* CheckFuelName = "__check_fuel";
constexpr const char* HooksRunName = "__kel_hooks_run";
constexpr const char* FlushesRunName = "__kel_flushes_run";

enum class HookForm { Plain, Registers };

cl::opt<HookForm> FormOption(
    "kel-metering-form", cl::desc("Hook form of the kel metering pass"),
    cl::values(clEnumValN(HookForm::Plain, "plain", "two read-modify-writes per block"),
               clEnumValN(HookForm::Registers, "registers",
                          "pending fuel in SSA values, flushed before calls and returns")),
    cl::init(KEL_METERING_REGISTER_FORM ? HookForm::Registers : HookForm::Plain));

cl::opt<bool> MergeOption("kel-metering-merge",
                          cl::desc("One hook for a block and the blocks that run exactly when it "
                                   "runs"),
                          cl::init(true));
cl::opt<bool> MergeAcrossExitsOption(
    "kel-metering-merge-across-exits",
    cl::desc("Also merge a loop header's hook with a block that paths ending the function skip, "
             "taking the charge back on those paths"),
    cl::init(false));
cl::opt<bool> SpeculateOption(
    "kel-metering-speculate",
    cl::desc("With merging: charge the likelier arm of a branch in the hook before the branch, "
             "taking it back on the other arm"),
    cl::init(true));
cl::opt<bool> HoistOption("kel-metering-hoist",
                          cl::desc("Charge the iterations of loops with a trip count known on "
                                   "entry in the preheader"),
                          cl::init(true));
cl::opt<bool> FromTakenOption(
    "kel-metering-hoist-from-taken-count",
    cl::desc("With hoisting: charge a loop as t * fuel + fuel from its backedge-taken count t, the "
             "constant by t's parity, rather than from t + 1"),
    cl::init(true));
cl::opt<bool> DeadEndFromBoundOption(
    "kel-metering-dead-end-from-bound",
    cl::desc("With hoisting: a dead end of a pointer's loop counts the iterations left from the "
             "loop's bound rather than from the trip count and the start"),
    cl::init(true));
cl::opt<bool> FoldPreheaderOption(
    "kel-metering-fold-preheader",
    cl::desc("With hoisting: the hook of a loop's preheader, when it has no call, joins the "
             "loop's charge at the preheader's end"),
    cl::init(true));
cl::opt<bool> TableOption("kel-metering-constant-table",
                          cl::desc("Signature constants from a table instead of immediates"),
                          cl::init(true));
cl::opt<bool> ChargeAddressingOption(
    "kel-metering-charge-addressing",
    cl::desc("Count address arithmetic, width changes and branch compares as work (changes the "
             "fuel counts)"),
    cl::init(false));

cl::opt<unsigned> MeasureOption(
    "kel-metering-fuel-measure",
    cl::desc("Version of the fuel measure: 2 (address arithmetic and no-op casts free), 3 (also "
             "width changes, compares and index arithmetic) or 4 (also prefetches); the build's "
             "by default"),
    cl::init(KEL_FUEL_MEASURE));

cl::opt<bool>
    CountHooksOption("kel-metering-count-hooks",
                     cl::desc("Count the hooks and flushes run in the globals __kel_hooks_run and "
                              "__kel_flushes_run (benchmark builds)"),
                     cl::init(false));

cl::opt<std::string> SaltOption("kel-metering-salt",
                                cl::desc("Salt of the kel metering pass's block constants"),
                                cl::init(KEL_METERING_SALT));

// SplitMix64's finaliser: a bijection of 64-bit words with good avalanche.
uint64_t mix64(uint64_t Z) {
    Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebULL;
    return Z ^ (Z >> 31);
}

uint64_t hashBytes(StringRef Bytes, uint64_t Seed) {
    uint64_t H = 0xcbf29ce484222325ULL ^ Seed; // FNV-1a, finished by the mix
    for (unsigned char C : Bytes) {
        H ^= C;
        H *= 0x100000001b3ULL;
    }
    return mix64(H);
}

// `Salt` is the hash of the salt text.
uint64_t blockConstant(uint64_t Salt, StringRef FunctionName, unsigned Position) {
    uint64_t C = mix64(hashBytes(FunctionName, Salt) ^
                       mix64(Salt + 0x9e3779b97f4a7c15ULL * (uint64_t(Position) + 1)));
    // A zero constant would leave the signature blind to its block.
    return C != 0 ? C : 0x9e3779b97f4a7c15ULL;
}

enum class Work { None, Free, Counted };

// A change of width of a scalar integer other than a flag: a sub-register, the implicit
// widening of a narrower result, or a widening that folds into the load before it (a flag's
// widening materialises it, and counts).
bool isFreeWidthChange(const CastInst& Cast) {
    if (!isa<TruncInst>(Cast) && !isa<ZExtInst>(Cast) && !isa<SExtInst>(Cast)) return false;
    Type* From = Cast.getSrcTy();
    return From->isIntegerTy() && !From->isIntegerTy(1) && Cast.getDestTy()->isIntegerTy();
}

// An integer compare is part of what uses it: a branch (free, as terminators are), a select
// or a flag's widening (which count).
bool isCompare(const Instruction& I) {
    return isa<ICmpInst>(I) && I.getType()->isIntegerTy(1);
}

// Index arithmetic: a shift, add or or of an integer by a constant whose every use is a
// getelementptr's index or other index arithmetic (a few steps deep), where it folds into the
// scale or the displacement of the address.
bool isIndexArithmetic(const Instruction& I, unsigned Depth = 0) {
    const auto* Op = dyn_cast<BinaryOperator>(&I);
    if (Op == nullptr || !isa<ConstantInt>(Op->getOperand(1)) || I.use_empty() || Depth > 3)
        return false;
    unsigned Code = Op->getOpcode();
    if (Code != Instruction::Shl && Code != Instruction::Add && Code != Instruction::Or)
        return false;
    for (const Use& U : I.uses()) {
        if (isa<GetElementPtrInst>(U.getUser()) && U.getOperandNo() != 0) continue; // an index
        const auto* User = dyn_cast<Instruction>(U.getUser());
        if (User == nullptr || !isIndexArithmetic(*User, Depth + 1)) return false;
    }
    return true;
}

// A prefetch computes no value and changes no state the program can read: a hint to the
// memory system, which charging would make a faster program pay for.
bool isHint(const IntrinsicInst& I) {
    return I.getIntrinsicID() == Intrinsic::prefetch;
}

Work workOf(const Instruction& I, const DataLayout& DL) {
    if (isa<PHINode>(I) || I.isTerminator() || I.isEHPad()) return Work::None;
    if (const auto* Intrinsic = dyn_cast<IntrinsicInst>(&I)) {
        if (Intrinsic->isAssumeLikeIntrinsic()) return Work::None;
        if (!ChargeAddressingOption && MeasureOption >= 4 && isHint(*Intrinsic)) return Work::Free;
        return Work::Counted;
    }
    if (isa<CallBase>(I)) return Work::None;
    if (const auto* Alloca = dyn_cast<AllocaInst>(&I))
        return Alloca->isStaticAlloca() ? Work::None : Work::Counted;
    if (!ChargeAddressingOption) {
        if (isa<GetElementPtrInst>(I)) return Work::Free;
        if (const auto* Cast = dyn_cast<CastInst>(&I);
            Cast != nullptr &&
            (Cast->isNoopCast(DL) || (MeasureOption >= 3 && isFreeWidthChange(*Cast))))
            return Work::Free;
        if (MeasureOption >= 3 && (isCompare(I) || isIndexArithmetic(I))) return Work::Free;
    }
    return Work::Counted;
}

// Counted instructions, at least 1 when the block has free ones; 0 only for a block that
// computes nothing.
uint64_t blockFuel(const BasicBlock& BB) {
    const DataLayout& DL = BB.getModule()->getDataLayout();
    uint64_t K = 0;
    bool Computes = false;
    for (const Instruction& I : BB) {
        Work W = workOf(I, DL);
        K += W == Work::Counted;
        Computes |= W != Work::None;
    }
    if (Computes && K == 0) {
        ++NumFreeBlocks;
        return 1;
    }
    return K;
}

// Functions that the build runs at load or at unload: loading the module must not touch the
// metering globals, so neither they nor their helpers are metered.
SmallPtrSet<const Function*, 8> startupAndTeardown(const Module& M) {
    SmallPtrSet<const Function*, 8> Result;
    for (const char* ListName : {"llvm.global_ctors", "llvm.global_dtors"}) {
        const auto* List = M.getGlobalVariable(ListName);
        if (List == nullptr || !List->hasInitializer()) continue;
        const auto* Entries = dyn_cast<ConstantArray>(List->getInitializer());
        if (Entries == nullptr) continue;
        for (const Use& Entry : Entries->operands())
            if (const auto* S = dyn_cast<ConstantStruct>(Entry.get()))
                if (const auto* F = dyn_cast<Function>(S->getOperand(1)->stripPointerCasts()))
                    Result.insert(F);
    }
    for (const Function& F : M) {
        StringRef Name = F.getName();
        if (Name.startswith("__cxx_global_var_init") ||
            Name.startswith("__cxx_global_array_dtor") || Name.startswith("_GLOBAL__sub_I_"))
            Result.insert(&F);
    }
    return Result;
}

bool isMetered(const Function& F, const SmallPtrSetImpl<const Function*>& Exempt) {
    if (F.isDeclaration() || F.hasAvailableExternallyLinkage() ||
        F.hasFnAttribute(Attribute::Naked))
        return false;
    StringRef Name = F.getName();
    if (Name == CommitName || Name == CheckFuelName) return false;
    return !Exempt.contains(&F);
}

// A problem of the code being compiled (not of the pass): reported as a compile error.
void reportClash(Module& M, const Twine& What) {
    M.getContext().emitError("kel-metering: " + What + " in " + M.getModuleIdentifier() +
                             "; the module's code must not define the metering run-time's names");
}

// The accumulator `Name`, declared when the module does not mention it; null (after an error)
// when the module uses the name for something else.
GlobalVariable* getAccumulator(Module& M, StringRef Name) {
    Type* I64 = Type::getInt64Ty(M.getContext());
    GlobalValue* Existing = M.getNamedValue(Name);
    auto* GV = dyn_cast_or_null<GlobalVariable>(Existing);
    if (Existing != nullptr && (GV == nullptr || GV->getValueType() != I64)) {
        reportClash(M, Twine(Name) + " is not a 64-bit integer variable");
        return nullptr;
    }
    if (GV == nullptr) {
        GV = new GlobalVariable(M, I64, /*isConstant=*/false, GlobalValue::ExternalLinkage,
                                /*Initializer=*/nullptr, Name, /*InsertBefore=*/nullptr,
                                GlobalValue::InitialExecTLSModel);
        GV->setVisibility(GlobalValue::HiddenVisibility);
        GV->setDSOLocal(true);
    }
    // The hook reaches the accumulators with one fs-relative access: no wrapper, no call.
    GV->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
    return GV;
}

// __commit_tls, declared when the module does not mention it; null (after an error) when the
// module uses the name for something other than a void() function.
Function* getCommit(Module& M) {
    LLVMContext& Ctx = M.getContext();
    FunctionType* Type = FunctionType::get(Type::getVoidTy(Ctx), false);
    GlobalValue* Existing = M.getNamedValue(CommitName);
    auto* F = dyn_cast_or_null<Function>(Existing);
    if (Existing != nullptr && (F == nullptr || F->getFunctionType() != Type)) {
        reportClash(M, Twine(CommitName) + " is not a function of no arguments returning void");
        return nullptr;
    }
    if (F == nullptr) F = Function::Create(Type, GlobalValue::ExternalLinkage, CommitName, M);
    F->addFnAttr(Attribute::NoUnwind);
    if (F->isDeclaration()) {
        F->setVisibility(GlobalValue::HiddenVisibility);
        F->setDSOLocal(true);
    }
    return F;
}

// Hook accesses are the metering's own: sanitizers leave them alone.
template <class Access>
Access* noSanitize(Access* I) {
    I->setMetadata("nosanitize", MDNode::get(I->getContext(), None));
    return I;
}

struct Accumulators {
    GlobalVariable* Fuel;
    GlobalVariable* Signature;
    // Null unless -kel-metering-count-hooks.
    GlobalVariable* HooksRun = nullptr;
    GlobalVariable* FlushesRun = nullptr;
};

// The counter `Name` of -kel-metering-count-hooks: a 64-bit global that the benchmark build
// defines and exports; null (after an error) when the module uses the name otherwise.
GlobalVariable* getCounter(Module& M, StringRef Name) {
    Type* I64 = Type::getInt64Ty(M.getContext());
    GlobalValue* Existing = M.getNamedValue(Name);
    auto* GV = dyn_cast_or_null<GlobalVariable>(Existing);
    if (Existing != nullptr &&
        (GV == nullptr || GV->getValueType() != I64 || GV->isThreadLocal())) {
        reportClash(M, Twine(Name) + " is not a 64-bit integer variable");
        return nullptr;
    }
    if (GV == nullptr)
        GV = new GlobalVariable(M, I64, /*isConstant=*/false, GlobalValue::ExternalLinkage,
                                /*Initializer=*/nullptr, Name);
    return GV;
}

// Adds 1 to a counter of -kel-metering-count-hooks where B stands; nothing without one. The
// values are named "kel.count" so that a test can strip them.
void countRun(IRBuilder<>& B, GlobalVariable* Counter) {
    if (Counter == nullptr) return;
    Type* I64 = B.getInt64Ty();
    Value* Count = noSanitize(B.CreateLoad(I64, Counter, "kel.count"));
    noSanitize(B.CreateStore(B.CreateAdd(Count, B.getInt64(1), "kel.count.next"), Counter));
}

// Adds a pending fuel and signature to this thread's accumulators.
std::pair<Value*, Value*> addToAccumulators(IRBuilder<>& B, const Accumulators& Acc, Value* Fuel,
                                            Value* Signature) {
    Type* I64 = B.getInt64Ty();
    Value* FuelSum = B.CreateAdd(noSanitize(B.CreateLoad(I64, Acc.Fuel)), Fuel);
    noSanitize(B.CreateStore(FuelSum, Acc.Fuel));
    Value* SignatureSum = B.CreateXor(noSanitize(B.CreateLoad(I64, Acc.Signature)), Signature);
    noSanitize(B.CreateStore(SignatureSum, Acc.Signature));
    return {FuelSum, SignatureSum};
}

// A commit immediately before every return. A musttail call must stay next to its return, so
// there the commit goes before the call; the callee commits for itself.
void insertCommits(Function& F, Function* Commit) {
    SmallVector<Instruction*, 8> Points;
    for (BasicBlock& BB : F) {
        auto* Ret = dyn_cast<ReturnInst>(BB.getTerminator());
        if (Ret == nullptr) continue;
        if (CallInst* MustTail = BB.getTerminatingMustTailCall())
            Points.push_back(MustTail);
        else
            Points.push_back(Ret);
    }
    for (Instruction* Point : Points)
        CallInst::Create(Commit, "", Point)->setDoesNotThrow();
    NumCommits += Points.size();
}

// The signature constants of the translation unit's hooks: immediates, or loads from one
// constant table. The table is built when the last hook is in; until then the loads address
// a placeholder.
class SignatureConstants {
public:
    SignatureConstants(Module& M, bool UseTable) : M(M), UseTable(UseTable) {}

    Value* get(IRBuilder<>& B, uint64_t C) {
        if (!UseTable) return B.getInt64(C);
        Constant* Address = ConstantExpr::getGetElementPtr(B.getInt64Ty(), placeholder(),
                                                           B.getInt64(Values.size()));
        Values.push_back(B.getInt64(C));
        return load(B, Address);
    }

    // Odd when Times is odd, else Even. From the table, a pair {Even, Odd} indexed by Times'
    // low bit: a select of a loaded constant would become a branch, which a trip count's
    // parity mispredicts half the time.
    Value* getByParity(IRBuilder<>& B, uint64_t Even, uint64_t Odd, Value* Times) {
        Value* IsOdd = B.CreateTrunc(Times, B.getInt1Ty(), "kel.loop.odd");
        if (!UseTable)
            return B.CreateSelect(IsOdd, B.getInt64(Odd), B.getInt64(Even), "kel.loop.signature");
        Value* Index = B.CreateAdd(B.getInt64(Values.size()), B.CreateZExt(IsOdd, B.getInt64Ty()),
                                   "kel.loop.index");
        Values.append({B.getInt64(Even), B.getInt64(Odd)});
        return load(B, B.CreateInBoundsGEP(B.getInt64Ty(), placeholder(), Index),
                    "kel.loop.signature");
    }

    void finish() {
        if (Placeholder == nullptr) return;
        auto* Type = ArrayType::get(Placeholder->getValueType(), Values.size());
        auto* Table =
            new GlobalVariable(M, Type, /*isConstant=*/true, GlobalValue::PrivateLinkage,
                               ConstantArray::get(Type, Values), "kel.signature_constants");
        Table->setUnnamedAddr(GlobalValue::UnnamedAddr::Global);
        Table->setAlignment(Align(8));
        Constant* Zero = ConstantInt::get(Placeholder->getValueType(), 0);
        Placeholder->replaceAllUsesWith(
            ConstantExpr::getInBoundsGetElementPtr(Type, Table, ArrayRef<Constant*>{Zero, Zero}));
        Placeholder->eraseFromParent();
        NumTableConstants += Values.size();
    }

private:
    GlobalVariable* placeholder() {
        if (Placeholder == nullptr)
            Placeholder = new GlobalVariable(M, Type::getInt64Ty(M.getContext()),
                                             /*isConstant=*/false, GlobalValue::ExternalLinkage,
                                             nullptr, "kel.signature_constants.placeholder");
        return Placeholder;
    }

    LoadInst* load(IRBuilder<>& B, Value* Address, const Twine& Name = "") {
        LoadInst* Load = noSanitize(B.CreateLoad(B.getInt64Ty(), Address, Name));
        Load->setMetadata(LLVMContext::MD_invariant_load, MDNode::get(M.getContext(), None));
        return Load;
    }

    Module& M;
    bool UseTable;
    GlobalVariable* Placeholder = nullptr;
    SmallVector<Constant*, 256> Values;
};

// The fuel and signature that `H` adds where B stands.
std::pair<Value*, Value*> hookCharge(IRBuilder<>& B, const Hook& H, SignatureConstants& Constants) {
    if (H.Times == nullptr) return {B.getInt64(H.Fuel), Constants.get(B, H.Constant)};
    Value* Fuel = B.CreateMul(H.Times, B.getInt64(H.Fuel), "kel.loop.fuel");
    if (H.BaseFuel != 0) Fuel = B.CreateAdd(Fuel, B.getInt64(H.BaseFuel), "kel.loop.charge");
    return {Fuel, Constants.getByParity(B, H.EvenConstant, H.Constant, H.Times)};
}

void instrumentPlain(ArrayRef<Hook> Hooks, const Accumulators& Acc, SignatureConstants& Constants) {
    for (const Hook& H : Hooks) {
        IRBuilder<> B(H.At);
        auto [Fuel, Signature] = hookCharge(B, H, Constants);
        addToAccumulators(B, Acc, Fuel, Signature);
        countRun(B, Acc.HooksRun);
    }
    NumHooks += Hooks.size();
}

// The register form of one function. Its pending fuel and signature live in two stack slots
// while the hooks and flushes go in, and in SSA values once the slots are promoted.
struct PendingSlots {
    AllocaInst* Fuel;
    AllocaInst* Signature;
};

// Two zeroed slots at the top of the entry block.
PendingSlots addPendingSlots(Function& F) {
    Type* I64 = Type::getInt64Ty(F.getContext());
    BasicBlock& Entry = F.getEntryBlock();
    IRBuilder<> B(&Entry, Entry.getFirstInsertionPt());
    PendingSlots Slots{B.CreateAlloca(I64, nullptr, "kel.fuel"),
                       B.CreateAlloca(I64, nullptr, "kel.signature")};
    B.CreateStore(B.getInt64(0), Slots.Fuel);
    B.CreateStore(B.getInt64(0), Slots.Signature);
    return Slots;
}

// Each hook adds its charge to the slots at its point; the arithmetic is collected for
// folding.
void addPendingHooks(ArrayRef<Hook> Hooks, const PendingSlots& Slots, const Accumulators& Acc,
                     SignatureConstants& Constants, SmallVectorImpl<WeakVH>& Arithmetic) {
    for (const Hook& H : Hooks) {
        IRBuilder<> B(H.At);
        countRun(B, Acc.HooksRun);
        Type* I64 = B.getInt64Ty();
        auto [Charge, Constant] = hookCharge(B, H, Constants);
        Value* Fuel = B.CreateAdd(B.CreateLoad(I64, Slots.Fuel), Charge);
        B.CreateStore(Fuel, Slots.Fuel);
        Value* Signature = B.CreateXor(B.CreateLoad(I64, Slots.Signature), Constant);
        B.CreateStore(Signature, Slots.Signature);
        Arithmetic.append({Fuel, Signature});
    }
    NumHooks += Hooks.size();
}

// Before every call that may reach a commit and every resume, the slots go into the
// thread-locals and start again from zero.
void addFlushes(Function& F, const PendingSlots& Slots, const Accumulators& Acc,
                SmallVectorImpl<WeakVH>& Arithmetic) {
    SmallVector<Instruction*, 16> Flushes;
    for (BasicBlock& BB : F)
        for (Instruction& I : BB)
            if (mayReachCommit(I) || isa<ResumeInst>(I)) Flushes.push_back(&I);
    for (Instruction* Point : Flushes) {
        IRBuilder<> B(Point);
        Type* I64 = B.getInt64Ty();
        Value* Fuel = B.CreateLoad(I64, Slots.Fuel);
        Value* Signature = B.CreateLoad(I64, Slots.Signature);
        auto [FuelSum, SignatureSum] = addToAccumulators(B, Acc, Fuel, Signature);
        Arithmetic.append({FuelSum, SignatureSum});
        B.CreateStore(B.getInt64(0), Slots.Fuel);
        B.CreateStore(B.getInt64(0), Slots.Signature);
    }
    NumFlushes += Flushes.size();
}

// Folds what promotion made constant: the first hook of a function adds to zero, and a flush
// where nothing can be pending (two calls in a row) adds zero.
void foldArithmetic(Function& F, ArrayRef<WeakVH> Arithmetic) {
    const SimplifyQuery Query(F.getParent()->getDataLayout());
    for (bool Changed = true; Changed;) {
        Changed = false;
        for (const WeakVH& Handle : Arithmetic) {
            auto* I = dyn_cast_or_null<Instruction>(Handle);
            if (I == nullptr) continue;
            if (Value* Simpler = SimplifyInstruction(I, Query)) {
                I->replaceAllUsesWith(Simpler);
                I->eraseFromParent();
                Changed = true;
            }
        }
    }
}

// A flush of zero is now a load stored straight back: drops both.
void dropEmptyFlushes(Function& F, const Accumulators& Acc) {
    SmallVector<StoreInst*, 16> Dead;
    for (BasicBlock& BB : F)
        for (Instruction& I : BB)
            if (auto* Store = dyn_cast<StoreInst>(&I))
                if (auto* Load = dyn_cast<LoadInst>(Store->getValueOperand()))
                    if (Load->getPointerOperand() == Store->getPointerOperand() &&
                        Load->getNextNode() == Store &&
                        (Load->getPointerOperand() == Acc.Fuel ||
                         Load->getPointerOperand() == Acc.Signature))
                        Dead.push_back(Store);
    for (StoreInst* Store : Dead) {
        auto* Load = cast<LoadInst>(Store->getValueOperand());
        Store->eraseFromParent();
        if (Load->use_empty()) Load->eraseFromParent();
    }
}

// Each flush left after the folding stores the fuel accumulator once: there it counts.
void countFlushes(Function& F, const Accumulators& Acc) {
    SmallVector<StoreInst*, 16> Stores;
    for (BasicBlock& BB : F)
        for (Instruction& I : BB)
            if (auto* Store = dyn_cast<StoreInst>(&I);
                Store != nullptr && Store->getPointerOperand() == Acc.Fuel)
                Stores.push_back(Store);
    for (StoreInst* Store : Stores) {
        IRBuilder<> B(Store->getNextNode());
        countRun(B, Acc.FlushesRun);
    }
}

// The hooks' points were taken before the slots go into the entry block, so the entry block's
// hook follows their initialisation.
void instrumentRegisters(Function& F, ArrayRef<Hook> Hooks, const Accumulators& Acc,
                         SignatureConstants& Constants) {
    PendingSlots Slots = addPendingSlots(F);
    SmallVector<WeakVH, 64> Arithmetic;
    addPendingHooks(Hooks, Slots, Acc, Constants, Arithmetic);
    addFlushes(F, Slots, Acc, Arithmetic);
    DominatorTree DT(F);
    PromoteMemToReg({Slots.Fuel, Slots.Signature}, DT);
    foldArithmetic(F, Arithmetic);
    dropEmptyFlushes(F, Acc);
    if (Acc.FlushesRun != nullptr) countFlushes(F, Acc);
}

struct Instrumentation {
    uint64_t Salt;
    Accumulators Acc;
    Function* Commit;
    HookForm Form;
    PlanOptions Plan;
};

void instrumentFunction(Function& F, const Instrumentation& How, SignatureConstants& Constants,
                        FunctionAnalysisManager& FAM) {
    // Counts and positions are taken before anything is inserted.
    SmallVector<BlockCharge, 32> Charges;
    unsigned Position = 0;
    for (BasicBlock& BB : F) {
        uint64_t Fuel = blockFuel(BB);
        // A block with nowhere to insert (a catchswitch) has nothing to count either.
        if (Fuel > 0 && BB.getFirstInsertionPt() != BB.end())
            Charges.push_back({&BB, Fuel, blockConstant(How.Salt, F.getName(), Position)});
        ++Position;
    }
    insertCommits(F, How.Commit);
    SmallVector<Hook, 32> Hooks = planHooks(F, Charges, FAM, How.Plan);
    if (How.Form == HookForm::Plain)
        instrumentPlain(Hooks, How.Acc, Constants);
    else
        instrumentRegisters(F, Hooks, How.Acc, Constants);
    FAM.invalidate(F, PreservedAnalyses::none());
    ++NumFunctions;
}

struct MeteringPass : PassInfoMixin<MeteringPass> {
    // A form given by the pipeline text; otherwise -kel-metering-form decides.
    explicit MeteringPass(Optional<HookForm> Form = None) : Form(Form) {}

    PreservedAnalyses run(Module& M, ModuleAnalysisManager& MAM) {
        if (SaltOption.empty()) {
            M.getContext().emitError("kel-metering: -kel-metering-salt must not be empty");
            return PreservedAnalyses::all();
        }
        if (MeasureOption < 2 || MeasureOption > 4) {
            M.getContext().emitError(
                "kel-metering: -kel-metering-fuel-measure must be 2, 3 or 4, not " +
                Twine(MeasureOption.getValue()));
            return PreservedAnalyses::all();
        }
        SmallPtrSet<const Function*, 8> Exempt = startupAndTeardown(M);
        SmallVector<Function*, 64> Targets;
        for (Function& F : M)
            if (isMetered(F, Exempt)) Targets.push_back(&F);
        if (Targets.empty()) return PreservedAnalyses::all();

        Accumulators Acc{getAccumulator(M, FuelName), getAccumulator(M, SignatureName)};
        Function* Commit = getCommit(M);
        if (Acc.Fuel == nullptr || Acc.Signature == nullptr || Commit == nullptr)
            return PreservedAnalyses::none(); // the error is reported; nothing is instrumented
        if (CountHooksOption) {
            Acc.HooksRun = getCounter(M, HooksRunName);
            Acc.FlushesRun = getCounter(M, FlushesRunName);
            if (Acc.HooksRun == nullptr || Acc.FlushesRun == nullptr)
                return PreservedAnalyses::none();
        }
        const Instrumentation How{
            hashBytes(SaltOption, 0),
            Acc,
            Commit,
            Form.getValueOr(FormOption),
            {MergeOption, MergeOption && MergeAcrossExitsOption, MergeOption && SpeculateOption,
             HoistOption, HoistOption && FromTakenOption, HoistOption && DeadEndFromBoundOption,
             HoistOption && FoldPreheaderOption}};
        FunctionAnalysisManager& FAM =
            MAM.getResult<FunctionAnalysisManagerModuleProxy>(M).getManager();
        SignatureConstants Constants(M, TableOption);
        for (Function* F : Targets)
            instrumentFunction(*F, How, Constants, FAM);
        Constants.finish();
#if KEL_METERING_PRINT_STATS
        (void)*Report;
#endif
        return PreservedAnalyses::none();
    }

    // Also under optnone (-O0): the pass is part of what the module is, not an optimisation.
    static bool isRequired() {
        return true;
    }

    Optional<HookForm> Form;
};

// "kel-metering" uses -kel-metering-form (by default the build's form); "kel-metering<plain>"
// and "kel-metering<registers>" choose one.
bool parsePipelineElement(StringRef Name, ModulePassManager& MPM) {
    if (!Name.consume_front("kel-metering")) return false;
    if (Name.empty()) {
        MPM.addPass(MeteringPass());
        return true;
    }
    if (Name == "<plain>") {
        MPM.addPass(MeteringPass(HookForm::Plain));
        return true;
    }
    if (Name == "<registers>") {
        MPM.addPass(MeteringPass(HookForm::Registers));
        return true;
    }
    return false;
}

} // namespace

extern "C" LLVM_ATTRIBUTE_WEAK __attribute__((visibility("default"))) PassPluginLibraryInfo
llvmGetPassPluginInfo() {
    return {LLVM_PLUGIN_API_VERSION, "KelMetering", "1", [](PassBuilder& PB) {
                // Last in the optimizer, at every level: clang 14 runs these callbacks in the
                // -O0 pipeline too.
                PB.registerOptimizerLastEPCallback(
                    [](ModulePassManager& MPM, OptimizationLevel) { MPM.addPass(MeteringPass()); });
                PB.registerPipelineParsingCallback([](StringRef Name, ModulePassManager& MPM,
                                                      ArrayRef<PassBuilder::PipelineElement>) {
                    return parsePipelineElement(Name, MPM);
                });
            }};
}
