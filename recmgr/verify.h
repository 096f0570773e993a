// A check of an LMDB file's pages that reads the file and never maps it.
//
// LMDB trusts the pages it maps: a damaged page can send it outside the map (SIGSEGV) or into
// a walk without end. The record manager therefore checks a file's trees once, when a process
// first opens it, with ordinary reads: page numbers within the file, page headers, node
// offsets and sizes within their pages, keys in order, overflow runs, each page reached once,
// entry counts as the trees' records give them.
#pragma once

#include <cstdint>
#include <string>

namespace recmgr::verify {

enum class Result {
  kSound,
  kDamaged,
  kMovedOn,  // two later commits rewrote the snapshot's meta page first: check a later one
};

// Checks the snapshot of transaction `txnid` of the LMDB file at path. The caller holds a read
// transaction on that snapshot, so no writer reuses its pages meanwhile (its meta page is
// rewritten two commits later, hence kMovedOn).
Result lmdbFile(const std::string& path, uint64_t txnid);

}  // namespace recmgr::verify
