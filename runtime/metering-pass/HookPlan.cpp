//===- HookPlan.cpp - merged and hoisted hooks -----------------------------------------------===//
//
// Two ways to have fewer hooks than charged blocks, both exact at every commit:
//
//  * Merging. Block B's charge moves into the hook of a block A when A dominates B, B
//    post-dominates A, both lie in the same innermost loop, and no path from A that avoids B
//    comes back to A or passes a call that may reach a commit, a return or a resume. In a
//    reducible control-flow graph every run of A is then followed by exactly one run of B, no
//    other run of A and no commit in between, and every run of B is preceded by its run of A:
//    a commit sees either both charges or neither.
//
//    Across exits: B's charge may also join the hook of a loop header A (or of a block outside
//    any loop) that has no other charge merged into it, when the paths from A that avoid B
//    stay in A's loop and either reach B or end the function (a return, or an `unreachable`
//    after a call that does not return) with calls only in those ending blocks. Every ending
//    block then takes B's charge back (fuel - k, signature ^ C) before its first call, so the
//    commit there sees what one hook per block leaves. This needs every predecessor of an
//    ending block on those paths, and no path from B to an ending block that avoids A; the
//    merged hook takes no further charges.
//
//  * Taking a charge early. A block H without calls whose branch goes to two blocks of its
//    loop, S and U, each entered from H only, is followed by exactly one of them, with no
//    commit in between. The likelier of the two (S, by the branch's probability) joins the
//    hook that carries H's charge, and U's hook takes S's charge back (fuel - k, signature ^
//    C) before anything else in U: a commit after U sees what one hook per block leaves, and
//    one after S sees S charged once. A block that runs exactly when S runs may join too; U's
//    hook then takes it back as well. U keeps its own hook and joins none. In a triangle, where
//    U goes on to S alone and S is entered from H and U only, U also adds back at its end
//    (after any call in it) what its start took back, so that S, which then runs, is charged.
//
//  * Hoisting. A loop with a preheader, whose only exiting block is its latch, whose
//    backedge-taken count t is known on entry, and that contains no call that may reach a
//    commit, runs each block of its own (not of an inner loop) that dominates the latch exactly
//    t + 1 times, with no commit in between. Those blocks' charges go into one hook at the end
//    of the preheader: (t + 1) * fuel, and the constants' exclusive or when t + 1 is odd. Both
//    sums wrap modulo 2^64 as the per-iteration sums do. A loop entered from one block whose
//    branch also goes elsewhere gets a preheader of its own, split from that edge. The hook
//    reads t itself: t * fuel + fuel, and the constants when t is even, which is one increment
//    fewer than reading t + 1. When the preheader's own block charge has its hook there and
//    the preheader has no call that may commit, that hook moves to the preheader's end into
//    the loop's: a fixed part added to both constants of the pair and to the fuel.
//
//    Dead-end exits: a loop may also leave through other exiting blocks E to blocks X that
//    end the process or unwind (no successor, an `unreachable` after a call, every
//    predecessor such an E of the loop): a failed check's report. The trip count is then the
//    latch's exit count, and X takes back what the preheader charged for the iterations that
//    did not run. In iteration i (from 0; at X, (phi - start) / step of a header PHI that
//    steps by a constant without wrapping, so the loop keeps its registers, else a canonical
//    induction variable), a hoisted hook whose block dominates E has run i + 1 times and one
//    that cannot reach E within the iteration has run i times; any other makes the loop not
//    hoisted. So X's first call is preceded by corrections of -(t + 1 - i - 1) and
//    -(t + 1 - i) times those hooks' fuel, with their constants folded when those counts are
//    odd: the commit after the unwind sees what one hook per block leaves. When the counter
//    is a pointer and t = A /u step, t - i comes from the loop's bound instead:
//    (A + start - phi) /u step, so that neither t nor the start stays live through the loop
//    for the dead end.
//
// The pass calls a hook's fuel check only inside __commit_tls, so equal sums at every commit
// also mean the same fuel stop, at the same commit, with the same signature printed.
//
//===----------------------------------------------------------------------------------------===//

#include <runtime/metering-pass/HookPlan.h>

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Statistic.h"
#include "llvm/Analysis/BranchProbabilityInfo.h"
#include "llvm/Analysis/CFG.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/PostDominators.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/Transforms/Utils/BasicBlockUtils.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

using namespace llvm;

#define DEBUG_TYPE "kel-metering"

ALWAYS_ENABLED_STATISTIC(NumMerged, "Block charges merged into a control-equivalent block's hook");
ALWAYS_ENABLED_STATISTIC(NumMergedAcrossExits,
                         "Block charges merged with a correction where paths end before them");
ALWAYS_ENABLED_STATISTIC(NumSpeculated,
                         "Block charges taken early at the branch before them, taken back on the "
                         "other arm");
ALWAYS_ENABLED_STATISTIC(NumPreheadersMade, "Preheaders split from a loop's entering edge");
ALWAYS_ENABLED_STATISTIC(NumHoistedCharges, "Block charges hoisted out of counted loops");
ALWAYS_ENABLED_STATISTIC(NumHoistedLoops, "Counted loops charged in their preheader");
ALWAYS_ENABLED_STATISTIC(NumFromTakenCount,
                         "Counted loops charged from the backedge-taken count t: t * fuel + fuel");
ALWAYS_ENABLED_STATISTIC(NumFoldedPreheaders, "Preheader hooks folded into their loop's charge");
ALWAYS_ENABLED_STATISTIC(NumDeadEndsFromBound,
                         "Dead ends that count the iterations left from the loop's bound");
ALWAYS_ENABLED_STATISTIC(NumDeadEndCorrections,
                         "Dead ends of hoisted loops that take back the iterations not run");

namespace kel::metering {

bool mayReachCommit(const Instruction& I) {
    const auto* Call = dyn_cast<CallBase>(&I);
    return Call != nullptr && !isa<IntrinsicInst>(Call) && !Call->isInlineAsm();
}

namespace {

// Bounds on the search, so that the plan stays linear in practice on large functions; a
// search that hits a bound merges nothing.
constexpr unsigned MaxDominatorSteps = 12;
constexpr unsigned MaxRegionBlocks = 64;
// Branches between an early charge's hook and its block.
constexpr unsigned MaxTakeBacks = 8;

// No commit can happen while the block runs, and it does not leave the function.
bool commitFree(const BasicBlock& BB) {
    if (succ_empty(&BB)) return false; // a return, a resume or an end of the process
    for (const Instruction& I : BB)
        if (mayReachCommit(I)) return false;
    return true;
}

struct PlannedCharge {
    BasicBlock* Block;
    uint64_t Fuel;
    uint64_t Constant;
    unsigned Leader;         // the charge whose hook carries this one (itself while it has its own)
    bool HasMembers = false; // a leader that carries other charges
    bool Closed = false;     // a leader that takes no further charges
    bool Pinned = false;     // takes back an early charge: joins no other hook, stays in place
    // A triangle's arm, which goes on to the block charged early: what it takes back at its
    // start it adds again at its end (before its branch).
    bool AddsBackAtEnd = false;
    struct {
        uint64_t Fuel = 0, Constant = 0;
    } AddedAtEnd = {};
    // An early charge: the charges whose hooks take it back, one per branch between its
    // hook and its block (the other arm of each).
    SmallVector<unsigned, 2> TakenBackAt = {};
};

bool endsFunction(const BasicBlock& BB) {
    const Instruction* T = BB.getTerminator();
    return isa<ReturnInst>(T) || isa<UnreachableInst>(T);
}

Instruction* firstCallThatMayCommit(BasicBlock& BB) {
    for (Instruction& I : BB)
        if (mayReachCommit(I)) return &I;
    return nullptr;
}

class Planner {
public:
    Planner(Function& F, ArrayRef<BlockCharge> Charges, FunctionAnalysisManager& FAM,
            PlanOptions Options)
        : F(F), FAM(FAM), Options(Options), DT(FAM.getResult<DominatorTreeAnalysis>(F)),
          LI(FAM.getResult<LoopAnalysis>(F)) {
        for (const BlockCharge& C : Charges) {
            Index[C.Block] = Planned.size();
            Planned.push_back({C.Block, C.Fuel, C.Constant, unsigned(Planned.size())});
        }
    }

    // Charges are merged only where loops are natural: the argument above needs reducibility.
    bool reducible() {
        ReversePostOrderTraversal<const Function*> RPOT(&F);
        return !containsIrreducibleCFG<const BasicBlock*>(RPOT, LI);
    }

    void mergeEquivalent() {
        auto& PDT = FAM.getResult<PostDominatorTreeAnalysis>(F);
        BranchProbabilityInfo* BPI =
            Options.Speculate ? &FAM.getResult<BranchProbabilityAnalysis>(F) : nullptr;
        ReversePostOrderTraversal<Function*> RPOT(&F);
        // In reverse post-order a block's dominators come first, so a charge joins a hook
        // that is already complete up to it; a branch is decided before its arms.
        for (BasicBlock* B : RPOT) {
            auto Found = Index.find(B);
            if (Found != Index.end()) mergeCharge(Found->second, PDT);
            if (BPI != nullptr) speculateAfter(B, *BPI, PDT);
        }
    }

    void hoistCountedLoops() {
        auto& SE = FAM.getResult<ScalarEvolutionAnalysis>(F);
        SCEVExpander Expander(SE, F.getParent()->getDataLayout(), "kel.trips");
        for (Loop* L : LI.getLoopsInPreorder())
            hoistLoop(*L, SE, Expander);
    }

    SmallVector<Hook, 32> hooks() const {
        SmallVector<Hook, 32> Result;
        for (unsigned I = 0; I < Planned.size(); ++I)
            if (Planned[I].Leader == I && Hoisted.count(I) == 0 && Folded.count(I) == 0 &&
                (Planned[I].Fuel != 0 || Planned[I].Constant != 0))
                Result.push_back({&*Planned[I].Block->getFirstInsertionPt(), Planned[I].Fuel,
                                  Planned[I].Constant});
        for (const PlannedCharge& P : Planned)
            if (P.AddedAtEnd.Fuel != 0 || P.AddedAtEnd.Constant != 0)
                Result.push_back(
                    {P.Block->getTerminator(), P.AddedAtEnd.Fuel, P.AddedAtEnd.Constant});
        Result.append(LoopHooks.begin(), LoopHooks.end());
        Result.append(Corrections.begin(), Corrections.end());
        return Result;
    }

private:
    // Charge `C` (of block B) joins the hook of a dominator that runs exactly when B runs,
    // if there is one within reach.
    void mergeCharge(unsigned C, PostDominatorTree& PDT) {
        BasicBlock* B = Planned[C].Block;
        if (Planned[C].Pinned || Planned[C].Leader != C) return; // placed already
        unsigned Steps = 0;
        for (DomTreeNode* N = DT.getNode(B)->getIDom(); N != nullptr && Steps < MaxDominatorSteps;
             N = N->getIDom(), ++Steps) {
            auto Above = Index.find(N->getBlock());
            if (Above == Index.end()) continue;
            unsigned X = Above->second;
            unsigned Leader = Planned[X].Leader;
            if (Planned[Leader].Closed) continue;
            if (equivalent(N->getBlock(), B, PDT)) {
                // Runs exactly when an early charge runs: taken back with it.
                Planned[C].TakenBackAt = Planned[X].TakenBackAt;
                for (unsigned Back : Planned[C].TakenBackAt)
                    takeBack(Back, C);
                join(C, Leader);
                return;
            }
            SmallVector<BasicBlock*, 4> Ends;
            if (Options.MergeAcrossExits && X == Leader && !Planned[X].HasMembers &&
                Planned[X].TakenBackAt.empty() &&
                LI.getLoopFor(N->getBlock()) == LI.getLoopFor(B) &&
                equivalentUntilEnds(N->getBlock(), B, Ends)) {
                joinAcrossEnds(C, X, Ends);
                return;
            }
        }
    }

    // The charge of `BB`; one of fuel 0 and constant 0 when it has none (merged if `Merge`).
    unsigned chargeOf(BasicBlock* BB, PostDominatorTree& PDT, bool Merge) {
        auto Found = Index.find(BB);
        if (Found != Index.end()) return Found->second;
        unsigned C = Planned.size();
        Index[BB] = C;
        Planned.push_back({BB, 0, 0, C});
        if (Merge) mergeCharge(C, PDT);
        return C;
    }

    // H's branch, to two blocks of H's loop entered from H only: the likelier arm's charge
    // goes into the hook that carries H's, and the other arm takes it back.
    void speculateAfter(BasicBlock* H, BranchProbabilityInfo& BPI, PostDominatorTree& PDT) {
        auto* Branch = dyn_cast<BranchInst>(H->getTerminator());
        if (Branch == nullptr || !Branch->isConditional() || !commitFree(*H)) return;
        BasicBlock* S = Branch->getSuccessor(0);
        BasicBlock* U = Branch->getSuccessor(1);
        if (S == U) return;
        // A triangle: U, entered from H only, goes on to S alone, and S is entered from H and U.
        bool Triangle = joinsArm(U, S, H);
        if (!Triangle && joinsArm(S, U, H)) {
            std::swap(S, U);
            Triangle = true;
        }
        if (!Triangle && BPI.getEdgeProbability(H, U) > BPI.getEdgeProbability(H, S))
            std::swap(S, U);
        const Loop* L = LI.getLoopFor(H);
        if (U->getSinglePredecessor() != H || (!Triangle && S->getSinglePredecessor() != H)) return;
        for (BasicBlock* Arm : {S, U})
            if (LI.getLoopFor(Arm) != L || Arm->getFirstInsertionPt() == Arm->end()) return;
        auto Early = Index.find(S);
        if (Early == Index.end() || Planned[Early->second].Leader != Early->second) return;
        unsigned C = Early->second; // before any charge is made
        // An arm without a charge of its own gains a hook: worth it for the likelier arm only.
        if (Index.count(U) == 0 && !(BPI.getEdgeProbability(H, S) > BPI.getEdgeProbability(H, U)))
            return;
        unsigned Head = chargeOf(H, PDT, /*Merge=*/true);
        unsigned Leader = Planned[Head].Leader;
        unsigned Back = chargeOf(U, PDT, /*Merge=*/false);
        if (Planned[Leader].Closed || Planned[Back].Leader != Back ||
            Planned[Head].TakenBackAt.size() >= MaxTakeBacks)
            return;
        Planned[Back].Pinned = true;
        Planned[Back].AddsBackAtEnd = Triangle;
        Planned[Leader].Fuel += Planned[C].Fuel;
        Planned[Leader].Constant ^= Planned[C].Constant;
        Planned[Leader].HasMembers = true;
        Planned[C].Leader = Leader;
        // The charge lands where H's does: where H's is taken back, so is it.
        Planned[C].TakenBackAt = Planned[Head].TakenBackAt;
        Planned[C].TakenBackAt.push_back(Back);
        for (unsigned B : Planned[C].TakenBackAt)
            takeBack(B, C);
        ++NumSpeculated;
    }

    void takeBack(unsigned Back, unsigned C) {
        Planned[Back].Fuel -= Planned[C].Fuel;
        Planned[Back].Constant ^= Planned[C].Constant;
        if (!Planned[Back].AddsBackAtEnd) return;
        Planned[Back].AddedAtEnd.Fuel += Planned[C].Fuel;
        Planned[Back].AddedAtEnd.Constant ^= Planned[C].Constant;
    }

    // U is entered from H only and ends in a branch to S alone; S is entered from H and U.
    static bool joinsArm(BasicBlock* U, BasicBlock* S, BasicBlock* H) {
        const auto* Branch = dyn_cast<BranchInst>(U->getTerminator());
        if (Branch == nullptr || Branch->isConditional() || Branch->getSuccessor(0) != S ||
            U->getSinglePredecessor() != H)
            return false;
        unsigned FromH = 0, FromU = 0, Others = 0;
        for (BasicBlock* P : predecessors(S))
            ++(P == H ? FromH : P == U ? FromU : Others);
        return FromH == 1 && FromU == 1 && Others == 0;
    }

    // A dominates B (the caller walks B's dominators); the rest of the conditions above.
    bool equivalent(BasicBlock* A, BasicBlock* B, PostDominatorTree& PDT) const {
        if (!PDT.dominates(B, A) || LI.getLoopFor(A) != LI.getLoopFor(B)) return false;
        SmallVector<BasicBlock*, 16> Work{A};
        SmallPtrSet<BasicBlock*, 16> Seen{A};
        while (!Work.empty()) {
            BasicBlock* X = Work.pop_back_val();
            if (!commitFree(*X)) return false;
            for (BasicBlock* S : successors(X)) {
                if (S == B) continue;
                if (S == A) return false;
                if (Seen.insert(S).second) Work.push_back(S);
            }
            if (Seen.size() > MaxRegionBlocks) return false;
        }
        return true;
    }

    // The conditions of merging across exits (A is a leader without members, in B's loop);
    // `Ends` gets the ending blocks on the paths from A that avoid B.
    bool equivalentUntilEnds(BasicBlock* A, BasicBlock* B, SmallVectorImpl<BasicBlock*>& Ends) {
        Loop* L = LI.getLoopFor(A);
        if (L != nullptr && L->getHeader() != A) return false;
        SmallVector<BasicBlock*, 16> Work{A};
        SmallPtrSet<BasicBlock*, 16> Seen{A};
        while (!Work.empty()) {
            BasicBlock* X = Work.pop_back_val();
            if (X != A && succ_empty(X)) {
                if (!endsFunction(*X)) return false;
                Ends.push_back(X);
                continue;
            }
            if (L != nullptr && !L->contains(X)) return false;
            if (!commitFree(*X)) return false;
            for (BasicBlock* S : successors(X)) {
                if (S == B) continue;
                if (S == A) return false;
                if (Seen.insert(S).second) Work.push_back(S);
            }
            if (Seen.size() > MaxRegionBlocks) return false;
        }
        if (Ends.empty()) return false;
        for (BasicBlock* E : Ends)
            for (BasicBlock* P : predecessors(E))
                if (!Seen.contains(P)) return false;
        // From B, an ending block is reached only through A again: paths that leave A's loop
        // come back only through its header, A.
        SmallPtrSet<BasicBlock*, 16> Ending(Ends.begin(), Ends.end());
        SmallVector<BasicBlock*, 16> After{B};
        SmallPtrSet<BasicBlock*, 16> Reached{B};
        while (!After.empty()) {
            BasicBlock* X = After.pop_back_val();
            for (BasicBlock* S : successors(X)) {
                if (S == A) continue;
                if (Ending.contains(S)) return false;
                if (L != nullptr && !L->contains(S)) continue;
                if (Reached.insert(S).second) After.push_back(S);
            }
            if (Reached.size() > MaxRegionBlocks) return false;
        }
        return true;
    }

    void join(unsigned Charge, unsigned Leader) {
        Planned[Leader].Fuel += Planned[Charge].Fuel;
        Planned[Leader].Constant ^= Planned[Charge].Constant;
        Planned[Leader].HasMembers = true;
        Planned[Charge].Leader = Leader;
        ++NumMerged;
    }

    void joinAcrossEnds(unsigned Charge, unsigned Leader, ArrayRef<BasicBlock*> Ends) {
        join(Charge, Leader);
        Planned[Leader].Closed = true;
        for (BasicBlock* E : Ends)
            if (Instruction* Call = firstCallThatMayCommit(*E))
                Corrections.push_back({Call, 0 - Planned[Charge].Fuel, Planned[Charge].Constant});
        ++NumMergedAcrossExits;
    }

    // X ends the process or unwinds, after a call that the correction can precede, and is
    // entered from `L` only.
    static bool isDeadEnd(BasicBlock& X, const Loop& L) {
        if (!succ_empty(&X) || !isa<UnreachableInst>(X.getTerminator()) ||
            firstCallThatMayCommit(X) == nullptr)
            return false;
        for (BasicBlock* P : predecessors(&X))
            if (!L.contains(P)) return false;
        return true;
    }

    // How often the hook of `B` (a block of L that dominates its latch) has run in iteration i
    // when the loop leaves from E: i + 1 (true), i (false), or unknown (None).
    Optional<bool> ranBefore(BasicBlock* B, BasicBlock* E, const Loop& L) const {
        if (DT.dominates(B, E)) return true;
        SmallVector<BasicBlock*, 16> Work{B};
        SmallPtrSet<BasicBlock*, 16> Seen{B};
        while (!Work.empty()) {
            BasicBlock* X = Work.pop_back_val();
            for (BasicBlock* S : successors(X)) {
                if (S == L.getHeader() || !L.contains(S)) continue; // the next iteration
                if (S == E) return None;
                if (Seen.insert(S).second) Work.push_back(S);
            }
            if (Seen.size() > MaxRegionBlocks) return None;
        }
        return false;
    }

    void hoistLoop(Loop& L, ScalarEvolution& SE, SCEVExpander& Expander) {
        // Without a preheader, the one block entering the loop, whose edge gets one.
        BasicBlock* Preheader = L.getLoopPreheader();
        BasicBlock* Entering = Preheader != nullptr ? Preheader : L.getLoopPredecessor();
        BasicBlock* Latch = L.getLoopLatch();
        if (Entering == nullptr || Latch == nullptr || !L.isLoopExiting(Latch)) return;
        if (Preheader == nullptr) {
            auto* Branch = dyn_cast<BranchInst>(Entering->getTerminator());
            if (Branch == nullptr || Branch->getSuccessor(0) == Branch->getSuccessor(1)) return;
        }
        for (const BasicBlock* BB : L.blocks())
            for (const Instruction& I : *BB)
                if (mayReachCommit(I)) return;
        // Exits other than the latch's: dead ends only, and each from a block of L itself.
        SmallVector<BasicBlock*, 4> DeadEnds;
        SmallVector<BasicBlock*, 4> Exiting;
        L.getExitingBlocks(Exiting);
        for (BasicBlock* E : Exiting) {
            if (E == Latch) continue;
            if (LI.getLoopFor(E) != &L) return;
            for (BasicBlock* S : successors(E)) {
                if (L.contains(S)) continue;
                if (!isDeadEnd(*S, L)) return;
                if (!is_contained(DeadEnds, S)) DeadEnds.push_back(S);
            }
        }
        for (BasicBlock* S : successors(Latch))
            if (!L.contains(S) && is_contained(DeadEnds, S)) return;
        const SCEV* Taken =
            DeadEnds.empty() ? SE.getBackedgeTakenCount(&L) : SE.getExitCount(&L, Latch);
        if (isa<SCEVCouldNotCompute>(Taken) || !Taken->getType()->isIntegerTy() ||
            SE.getTypeSizeInBits(Taken->getType()) > 64)
            return;

        SmallVector<unsigned, 8> Once; // the hooks that run once per iteration
        for (BasicBlock* BB : L.blocks()) {
            auto Found = Index.find(BB);
            if (Found == Index.end() || Planned[Found->second].Leader != Found->second ||
                Planned[Found->second].Closed || Planned[Found->second].Pinned)
                continue;
            if (LI.getLoopFor(BB) == &L && DT.dominates(BB, Latch)) Once.push_back(Found->second);
        }
        if (Once.empty()) return;

        // Per dead end: the hooks that ran i + 1 times (true) or i times (false) there, the
        // same from each of its exiting blocks.
        SmallVector<SmallVector<bool, 8>, 2> Before(DeadEnds.size());
        for (unsigned D = 0; D < DeadEnds.size(); ++D) {
            bool First = true;
            for (BasicBlock* E : predecessors(DeadEnds[D])) {
                SmallVector<bool, 8> Ran;
                for (unsigned I : Once) {
                    Optional<bool> R = ranBefore(Planned[I].Block, E, L);
                    if (!R) return;
                    Ran.push_back(*R);
                }
                if (!First && Ran != Before[D]) return;
                Before[D] = Ran;
                First = false;
            }
        }

        Type* I64 = Type::getInt64Ty(F.getContext());
        // t + 1 iterations charge (t + 1) * fuel = t * fuel + fuel, and the constants when t is
        // even: from t itself the preheader saves the increment.
        const SCEV* Taken64 = SE.getNoopOrZeroExtend(Taken, I64);
        const SCEV* Trips =
            Options.FromTakenCount ? Taken64 : SE.getAddExpr(Taken64, SE.getOne(I64));
        if (!isSafeToExpandAt(Trips, Entering->getTerminator(), SE)) return;
        if (Preheader == nullptr) {
            Preheader = SplitEdge(Entering, L.getHeader(), &DT, &LI, nullptr, "kel.preheader");
            ++NumPreheadersMade;
        }
        Instruction* At = Preheader->getTerminator();
        Hook Loop{At, 0, 0, Expander.expandCodeFor(Trips, I64, At)};
        for (unsigned I : Once) {
            Loop.Fuel += Planned[I].Fuel;
            Loop.Constant ^= Planned[I].Constant;
            Hoisted.insert(I);
        }
        if (Options.FromTakenCount) {
            Loop.BaseFuel = Loop.Fuel;
            Loop.EvenConstant = Loop.Constant;
            Loop.Constant = 0;
            ++NumFromTakenCount;
        }
        if (Options.FoldPreheader) foldPreheaderHook(Loop, *Preheader);
        LoopHooks.push_back(Loop);
        NumHoistedCharges += Once.size();
        ++NumHoistedLoops;
        if (DeadEnds.empty()) return;

        // The iteration, from 0, at each dead end: from an induction variable of the loop when
        // one serves, so that the loop keeps its registers; else from a new one.
        PHINode* Counter = nullptr;
        const SCEVAddRecExpr* Steps = nullptr;
        for (PHINode& P : L.getHeader()->phis())
            if ((Steps = countingStep(P, L, SE)) != nullptr) {
                Counter = &P;
                break;
            }
        Value* Canonical = nullptr;
        if (Counter == nullptr) {
            const SCEV* Iteration =
                SE.getAddRecExpr(SE.getZero(I64), SE.getOne(I64), &L, SCEV::FlagAnyWrap);
            Canonical =
                Expander.expandCodeFor(Iteration, I64, &*L.getHeader()->getFirstInsertionPt());
        }
        // t = A /u step with A + start loop-invariant: t - i = (A + start - P) /u step.
        const SCEV* Bound = nullptr;
        if (Options.DeadEndFromBound && Counter != nullptr && Counter->getType()->isPointerTy())
            Bound = boundOf(Taken64, *Steps, SE);
        for (unsigned D = 0; D < DeadEnds.size(); ++D) {
            Instruction* Call = firstCallThatMayCommit(*DeadEnds[D]);
            IRBuilder<> B(Call);
            // t + 1 - i and t - i, from t or from t + 1, or from the loop's bound.
            Value *NotRunAfter, *NotRunBefore;
            if (Bound != nullptr && isSafeToExpandAt(Bound, Call, SE)) {
                Value* Left =
                    B.CreateSub(Expander.expandCodeFor(Bound, I64, Call),
                                opaque(B, B.CreatePtrToInt(Counter, I64)), "kel.loop.distance");
                NotRunBefore = B.CreateUDiv(Left, B.getInt64(stepOf(*Steps)), "kel.loop.left");
                NotRunAfter = B.CreateAdd(NotRunBefore, B.getInt64(1), "kel.loop.left");
                ++NumDeadEndsFromBound;
            } else if (Options.FromTakenCount) {
                Value* I =
                    Canonical != nullptr ? Canonical : iterationOf(*Counter, *Steps, Preheader, B);
                NotRunBefore = B.CreateSub(Loop.Times, I, "kel.loop.left");
                NotRunAfter = B.CreateAdd(NotRunBefore, B.getInt64(1), "kel.loop.left");
            } else {
                Value* I =
                    Canonical != nullptr ? Canonical : iterationOf(*Counter, *Steps, Preheader, B);
                NotRunAfter = B.CreateSub(Loop.Times, I, "kel.loop.left");
                NotRunBefore = B.CreateSub(NotRunAfter, B.getInt64(1), "kel.loop.left");
            }
            Hook After{Call, 0, 0, NotRunAfter}, Ran{Call, 0, 0, NotRunBefore};
            for (unsigned K = 0; K < Once.size(); ++K) {
                Hook& H = Before[D][K] ? Ran : After;
                H.Fuel -= Planned[Once[K]].Fuel;
                H.Constant ^= Planned[Once[K]].Constant;
            }
            for (const Hook& H : {Ran, After})
                if (H.Fuel != 0 || H.Constant != 0) Corrections.push_back(H);
        }
        NumDeadEndCorrections += DeadEnds.size();
    }

    // The hook of P's own block, when it has one there and P has no call that may commit,
    // moves to P's end into the loop's hook: nothing can commit between the two points, and it
    // runs once per run of P, as the loop's fixed part does.
    void foldPreheaderHook(Hook& Loop, BasicBlock& P) {
        auto Found = Index.find(&P);
        if (Found == Index.end()) return;
        unsigned X = Planned[Found->second].Leader;
        if (Planned[X].Block != &P || Hoisted.count(X) != 0 || Folded.count(X) != 0) return;
        for (const Instruction& I : P)
            if (mayReachCommit(I)) return;
        Loop.BaseFuel += Planned[X].Fuel;
        Loop.Constant ^= Planned[X].Constant;
        Loop.EvenConstant ^= Planned[X].Constant;
        Folded.insert(X);
        ++NumFoldedPreheaders;
    }

    static int64_t stepOf(const SCEVAddRecExpr& AR) {
        return cast<SCEVConstant>(AR.getOperand(1))->getAPInt().getSExtValue();
    }

    // For a pointer recurrence P = {start, +, step} stepping up and a backedge-taken count
    // t = A /u step (the form of a loop that runs until P reaches a bound): A + start as an
    // integer, or null. In iteration i <= t, P = start + i * step and i * step <= A, so
    // (A + start - P) /u step = (A - i * step) /u step = t - i exactly; the sum is invariant,
    // and mostly the loop's own bound, which the loop keeps anyway.
    static const SCEV* boundOf(const SCEV* Taken, const SCEVAddRecExpr& AR, ScalarEvolution& SE) {
        const auto* Div = dyn_cast<SCEVUDivExpr>(Taken);
        const auto* Step = dyn_cast<SCEVConstant>(AR.getStepRecurrence(SE));
        if (Div == nullptr || Step == nullptr || !Step->getAPInt().isStrictlyPositive() ||
            Div->getRHS() != Step || !Taken->getType()->isIntegerTy(64))
            return nullptr;
        const SCEV* Start = SE.getPtrToIntExpr(AR.getStart(), Taken->getType());
        if (isa<SCEVCouldNotCompute>(Start)) return nullptr;
        return SE.getAddExpr(Div->getLHS(), Start);
    }

    // A header PHI that steps by a constant from its start without wrapping: a pointer stepping
    // up, or an integer of at most 64 bits; its recurrence, or null.
    static const SCEVAddRecExpr* countingStep(PHINode& P, const Loop& L, ScalarEvolution& SE) {
        if (!SE.isSCEVable(P.getType()) || SE.getTypeSizeInBits(P.getType()) > 64) return nullptr;
        const auto* AR = dyn_cast<SCEVAddRecExpr>(SE.getSCEV(&P));
        if (AR == nullptr || AR->getLoop() != &L || !AR->isAffine()) return nullptr;
        const auto* Step = dyn_cast<SCEVConstant>(AR->getStepRecurrence(SE));
        if (Step == nullptr || Step->getAPInt().isZero() ||
            Step->getAPInt().getMinSignedBits() > 32)
            return nullptr;
        bool Up = Step->getAPInt().isStrictlyPositive();
        if (P.getType()->isPointerTy()) return Up && AR->hasNoUnsignedWrap() ? AR : nullptr;
        if (!P.getType()->isIntegerTy()) return nullptr;
        return AR->hasNoSignedWrap() || (Up && AR->hasNoUnsignedWrap()) ? AR : nullptr;
    }

    // V, through an empty inline asm that the code generator's loop passes cannot see into:
    // the dead end's arithmetic on a loop's counter then stays on the dead end, rather than
    // becoming an induction variable of its own that every iteration steps.
    static Value* opaque(IRBuilder<>& B, Value* V) {
        auto* Type = FunctionType::get(V->getType(), {V->getType()}, false);
        CallInst* Copy = B.CreateCall(InlineAsm::get(Type, "", "=r,0", /*hasSideEffects=*/false),
                                      {V}, "kel.loop.counter");
        Copy->setDoesNotThrow();
        Copy->setDoesNotAccessMemory();
        return Copy;
    }

    // (P - start) / step in 64 bits, exact since the recurrence does not wrap, where B stands.
    static Value* iterationOf(PHINode& P, const SCEVAddRecExpr& AR, BasicBlock* Preheader,
                              IRBuilder<>& B) {
        Type* I64 = B.getInt64Ty();
        Value* Start = P.getIncomingValueForBlock(Preheader);
        int64_t Step = cast<SCEVConstant>(AR.getOperand(1))->getAPInt().getSExtValue();
        bool Signed = !P.getType()->isPointerTy() && AR.hasNoSignedWrap();
        auto widen = [&](Value* V) -> Value* {
            if (V->getType()->isPointerTy()) return B.CreatePtrToInt(V, I64);
            return Signed ? B.CreateSExt(V, I64) : B.CreateZExt(V, I64);
        };
        Value* Distance = B.CreateSub(opaque(B, widen(&P)), widen(Start), "kel.loop.distance");
        if (Signed) return B.CreateExactSDiv(Distance, B.getInt64(Step), "kel.loop.iteration");
        return B.CreateExactUDiv(Distance, B.getInt64(Step), "kel.loop.iteration");
    }

    Function& F;
    FunctionAnalysisManager& FAM;
    PlanOptions Options;
    DominatorTree& DT;
    LoopInfo& LI;
    SmallVector<PlannedCharge, 32> Planned;
    DenseMap<const BasicBlock*, unsigned> Index;
    SmallDenseSet<unsigned, 8> Hoisted;
    SmallDenseSet<unsigned, 8> Folded; // leaders whose hook is part of a loop's hook
    SmallVector<Hook, 4> LoopHooks;
    SmallVector<Hook, 4> Corrections;
};

} // namespace

SmallVector<Hook, 32> planHooks(Function& F, ArrayRef<BlockCharge> Charges,
                                FunctionAnalysisManager& FAM, PlanOptions Options) {
    Planner P(F, Charges, FAM, Options);
    if ((Options.Merge || Options.Hoist) && P.reducible()) {
        if (Options.Merge) P.mergeEquivalent();
        if (Options.Hoist) P.hoistCountedLoops();
    }
    return P.hooks();
}

} // namespace kel::metering
