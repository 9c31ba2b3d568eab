// Interrupt request levels and spin locks.
//
// The IRQL of a Windows thread is its CR8 on the simulated processor
// (machine::readCr8/writeCr8). A spin lock raises to DISPATCH_LEVEL and
// records its owner, so that a second acquisition by the owner and a release
// by anyone else stop the system as they would on Windows.
#pragma once

#include "nt/types.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL CMCI_LEVEL = 5;
constexpr KIRQL CLOCK_LEVEL = 13;
constexpr KIRQL IPI_LEVEL = 14;
constexpr KIRQL POWER_LEVEL = 14;
constexpr KIRQL PROFILE_LEVEL = 15;
constexpr KIRQL HIGH_LEVEL = 15;

using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
BOOLEAN KeTestSpinLock(KSPIN_LOCK* lock);
