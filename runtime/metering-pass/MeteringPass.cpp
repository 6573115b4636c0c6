//===- MeteringPass.cpp - fuel and signature hooks for the kel module ----------------------===//
//
// Instruments every function of a translation unit of the module:
//
//  * every basic block whose fuel count k is non-zero gets a hook
//      __thread_local_fuel_used += k; __thread_local_runtime_signature ^= C;
//    at its first insertion point (after PHI nodes and the landing pad);
//  * every `ret` is preceded by a call of __commit_tls, also in functions without hooks.
//    Paths that end in `resume` or `unreachable` make no commit: what they charged stays in
//    the accumulators until the thread's next return from a metered function.
//
// The fuel count of a block is the number of its instructions that do work. Not counted:
// PHI nodes, the terminator, calls and invokes of functions (the callee meters itself),
// annotation intrinsics (debug info, lifetime markers, assumptions), static allocas (part of
// the frame) and EH pads (landingpad and its kin only name the values that the unwinder
// delivers). Every other instruction, including an intrinsic that expands inline, counts 1.
//
// The signature constant C of a block is a 64-bit mix of the function's name, the block's
// position in the function and the build salt, so the same sources and salt always build the
// same constants.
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
// inlining; code merged into a caller commits with the caller.
//
//===----------------------------------------------------------------------------------------===//

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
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
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

#include <cstdint>

using namespace llvm;

#ifndef KEL_METERING_SALT
#error "KEL_METERING_SALT must be set by the build"
#endif
#ifndef KEL_METERING_REGISTER_FORM
#define KEL_METERING_REGISTER_FORM 0
#endif

namespace {

constexpr const char* FuelName = "__thread_local_fuel_used";
constexpr const char* SignatureName = "__thread_local_runtime_signature";
constexpr const char* CommitName = "__commit_tls";
constexpr const char* CheckFuelName = "__check_fuel";

enum class HookForm { Plain, Registers };

constexpr HookForm DefaultForm = KEL_METERING_REGISTER_FORM ? HookForm::Registers : HookForm::Plain;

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

uint64_t blockConstant(StringRef FunctionName, unsigned Position) {
    static const uint64_t Salt = hashBytes(KEL_METERING_SALT, 0);
    uint64_t C = mix64(hashBytes(FunctionName, Salt) ^
                       mix64(Salt + 0x9e3779b97f4a7c15ULL * (uint64_t(Position) + 1)));
    // A zero constant would leave the signature blind to its block.
    return C != 0 ? C : 0x9e3779b97f4a7c15ULL;
}

bool countsAsWork(const Instruction& I) {
    if (isa<PHINode>(I) || I.isTerminator() || I.isEHPad()) return false;
    if (const auto* Intrinsic = dyn_cast<IntrinsicInst>(&I))
        return !Intrinsic->isAssumeLikeIntrinsic();
    if (isa<CallBase>(I)) return false;
    if (const auto* Alloca = dyn_cast<AllocaInst>(&I)) return !Alloca->isStaticAlloca();
    return true;
}

uint64_t blockFuel(const BasicBlock& BB) {
    uint64_t K = 0;
    for (const Instruction& I : BB)
        K += countsAsWork(I);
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

GlobalVariable* getAccumulator(Module& M, StringRef Name) {
    Type* I64 = Type::getInt64Ty(M.getContext());
    auto* GV = dyn_cast_or_null<GlobalVariable>(M.getNamedValue(Name));
    if (GV == nullptr) {
        GV = new GlobalVariable(M, I64, /*isConstant=*/false, GlobalValue::ExternalLinkage,
                                /*Initializer=*/nullptr, Name, /*InsertBefore=*/nullptr,
                                GlobalValue::InitialExecTLSModel);
        GV->setVisibility(GlobalValue::HiddenVisibility);
        GV->setDSOLocal(true);
    } else if (GV->getValueType() != I64) {
        report_fatal_error(Twine("kel-metering: ") + Name + " is not a 64-bit integer");
    }
    // The hook reaches the accumulators with one fs-relative access: no wrapper, no call.
    GV->setThreadLocalMode(GlobalValue::InitialExecTLSModel);
    return GV;
}

FunctionCallee getCommit(Module& M) {
    LLVMContext& Ctx = M.getContext();
    FunctionCallee Commit =
        M.getOrInsertFunction(CommitName, FunctionType::get(Type::getVoidTy(Ctx), false));
    if (auto* F = dyn_cast<Function>(Commit.getCallee())) {
        F->addFnAttr(Attribute::NoUnwind);
        if (F->isDeclaration()) {
            F->setVisibility(GlobalValue::HiddenVisibility);
            F->setDSOLocal(true);
        }
    }
    return Commit;
}

struct Accumulators {
    GlobalVariable* Fuel;
    GlobalVariable* Signature;
};

// Adds a pending fuel and signature to this thread's accumulators.
std::pair<Value*, Value*> addToAccumulators(IRBuilder<>& B, const Accumulators& Acc, Value* Fuel,
                                            Value* Signature) {
    Type* I64 = B.getInt64Ty();
    Value* FuelSum = B.CreateAdd(B.CreateLoad(I64, Acc.Fuel), Fuel);
    B.CreateStore(FuelSum, Acc.Fuel);
    Value* SignatureSum = B.CreateXor(B.CreateLoad(I64, Acc.Signature), Signature);
    B.CreateStore(SignatureSum, Acc.Signature);
    return {FuelSum, SignatureSum};
}

// A commit immediately before every return. A musttail call must stay next to its return, so
// there the commit goes before the call; the callee commits for itself.
void insertCommits(Function& F, FunctionCallee Commit) {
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
}

struct BlockCharge {
    BasicBlock* Block;
    uint64_t Fuel;
    uint64_t Constant;
};

void instrumentPlain(ArrayRef<BlockCharge> Charges, const Accumulators& Acc) {
    for (const BlockCharge& Charge : Charges) {
        IRBuilder<> B(Charge.Block, Charge.Block->getFirstInsertionPt());
        addToAccumulators(B, Acc, B.getInt64(Charge.Fuel), B.getInt64(Charge.Constant));
    }
}

// Calls that can reach a commit: every call but an intrinsic's (inline asm cannot call back).
bool mayReachCommit(const Instruction& I) {
    const auto* Call = dyn_cast<CallBase>(&I);
    return Call != nullptr && !isa<IntrinsicInst>(Call) && !Call->isInlineAsm();
}

void instrumentRegisters(Function& F, ArrayRef<BlockCharge> Charges, const Accumulators& Acc) {
    Type* I64 = Type::getInt64Ty(F.getContext());
    // Hook points are taken before the pending slots go into the entry block, so that the
    // entry block's hook follows their initialisation.
    SmallVector<Instruction*, 32> HookPoints;
    for (const BlockCharge& Charge : Charges)
        HookPoints.push_back(&*Charge.Block->getFirstInsertionPt());
    BasicBlock& Entry = F.getEntryBlock();
    IRBuilder<> B(&Entry, Entry.getFirstInsertionPt());
    AllocaInst* PendingFuel = B.CreateAlloca(I64, nullptr, "kel.fuel");
    AllocaInst* PendingSignature = B.CreateAlloca(I64, nullptr, "kel.signature");
    B.CreateStore(B.getInt64(0), PendingFuel);
    B.CreateStore(B.getInt64(0), PendingSignature);

    // The arithmetic of hooks and flushes; promotion turns many of its operands into
    // constants, which are folded below.
    SmallVector<WeakVH, 64> Arithmetic;
    for (auto [Charge, At] : zip(Charges, HookPoints)) {
        B.SetInsertPoint(At);
        Value* Fuel = B.CreateAdd(B.CreateLoad(I64, PendingFuel), B.getInt64(Charge.Fuel));
        B.CreateStore(Fuel, PendingFuel);
        Value* Signature =
            B.CreateXor(B.CreateLoad(I64, PendingSignature), B.getInt64(Charge.Constant));
        B.CreateStore(Signature, PendingSignature);
        Arithmetic.append({Fuel, Signature});
    }

    SmallVector<Instruction*, 16> Flushes;
    for (BasicBlock& BB : F)
        for (Instruction& I : BB)
            if (mayReachCommit(I) || isa<ResumeInst>(I)) Flushes.push_back(&I);
    for (Instruction* Point : Flushes) {
        B.SetInsertPoint(Point);
        Value* Fuel = B.CreateLoad(I64, PendingFuel);
        Value* Signature = B.CreateLoad(I64, PendingSignature);
        auto [FuelSum, SignatureSum] = addToAccumulators(B, Acc, Fuel, Signature);
        Arithmetic.append({FuelSum, SignatureSum});
        B.CreateStore(B.getInt64(0), PendingFuel);
        B.CreateStore(B.getInt64(0), PendingSignature);
    }

    DominatorTree DT(F);
    PromoteMemToReg({PendingFuel, PendingSignature}, DT);

    // Fold what promotion made constant: the first hook of a function adds to zero, and a
    // flush where nothing can be pending (two calls in a row) adds zero.
    const SimplifyQuery Query(F.getParent()->getDataLayout());
    for (bool Changed = true; Changed;) {
        Changed = false;
        for (WeakVH& Handle : Arithmetic) {
            auto* I = dyn_cast_or_null<Instruction>(Handle);
            if (I == nullptr) continue;
            if (Value* Simpler = SimplifyInstruction(I, Query)) {
                I->replaceAllUsesWith(Simpler);
                I->eraseFromParent();
                Changed = true;
            }
        }
    }
    // A flush of zero is now a load stored straight back: drop both.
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

void instrumentFunction(Function& F, const Accumulators& Acc, FunctionCallee Commit,
                        HookForm Form) {
    // Counts and positions are taken before anything is inserted.
    SmallVector<BlockCharge, 32> Charges;
    unsigned Position = 0;
    for (BasicBlock& BB : F) {
        uint64_t Fuel = blockFuel(BB);
        // A block with nowhere to insert (a catchswitch) has nothing to count either.
        if (Fuel > 0 && BB.getFirstInsertionPt() != BB.end())
            Charges.push_back({&BB, Fuel, blockConstant(F.getName(), Position)});
        ++Position;
    }
    insertCommits(F, Commit);
    if (Form == HookForm::Plain)
        instrumentPlain(Charges, Acc);
    else
        instrumentRegisters(F, Charges, Acc);
}

struct MeteringPass : PassInfoMixin<MeteringPass> {
    explicit MeteringPass(HookForm Form) : Form(Form) {}

    PreservedAnalyses run(Module& M, ModuleAnalysisManager&) {
        SmallPtrSet<const Function*, 8> Exempt = startupAndTeardown(M);
        SmallVector<Function*, 64> Targets;
        for (Function& F : M)
            if (isMetered(F, Exempt)) Targets.push_back(&F);
        if (Targets.empty()) return PreservedAnalyses::all();

        Accumulators Acc{getAccumulator(M, FuelName), getAccumulator(M, SignatureName)};
        FunctionCallee Commit = getCommit(M);
        for (Function* F : Targets)
            instrumentFunction(*F, Acc, Commit, Form);
        return PreservedAnalyses::none();
    }

    // Also under optnone (-O0): the pass is part of what the module is, not an optimisation.
    static bool isRequired() { return true; }

    HookForm Form;
};

// "kel-metering" uses the build's default form; "kel-metering<plain>" and
// "kel-metering<registers>" choose one.
bool parsePipelineElement(StringRef Name, ModulePassManager& MPM) {
    if (!Name.consume_front("kel-metering")) return false;
    if (Name.empty()) {
        MPM.addPass(MeteringPass(DefaultForm));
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
                PB.registerOptimizerLastEPCallback([](ModulePassManager& MPM, OptimizationLevel) {
                    MPM.addPass(MeteringPass(DefaultForm));
                });
                PB.registerPipelineParsingCallback([](StringRef Name, ModulePassManager& MPM,
                                                      ArrayRef<PassBuilder::PipelineElement>) {
                    return parsePipelineElement(Name, MPM);
                });
            }};
}
