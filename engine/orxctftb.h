// ORXCTFTB, the server's resource-definition file: 592-byte records keyed by their first 21
// bytes (type letter, 12-character name field, 8-character group).
//
// Offsets read by the start-up program are fixed; the server keeps its own fields (file
// layouts, program libraries, transient-data queues) in bytes no reader of the system uses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host::orxctftb {

inline constexpr uint16_t kRecordLength = 592;
inline constexpr uint16_t kKeyLength = 21;
inline constexpr char kFileName[] = "ORXCTFTB";

inline constexpr char kTypeFile = 'F';
inline constexpr char kTypeSystem = 'Z';
inline constexpr char kTypeProgram = 'O';
inline constexpr char kTypeTransaction = 'P';
inline constexpr char kTypeTdQueue = 'D';  // the server's own: transient-data queues

// Every type.
inline constexpr size_t kType = 0;
inline constexpr size_t kName = 1;        // 8 characters (4 for transactions and queues) in a
inline constexpr size_t kNameField = 12;  // field of 12
inline constexpr size_t kGroup = 13;      // 8 characters

// "F" files.
inline constexpr size_t kFileAttr1 = 22;
inline constexpr size_t kFileAttr2 = 23;
inline constexpr size_t kFileLocation = 24;  // 60 characters
inline constexpr size_t kFileLocationLength = 60;
inline constexpr size_t kFileSysid = 98;
inline constexpr size_t kFileRecordLength = 110;  // server: uint16
inline constexpr size_t kFileKeyOffset = 112;     // server: uint16
inline constexpr size_t kFileKeyLength = 114;     // server: uint16
inline constexpr size_t kFileAttr3 = 544;

// "Z" system values.
inline constexpr size_t kSysLocalSysid = 71;
inline constexpr size_t kSysMaxTasks = 90;
inline constexpr size_t kSysMinFree = 93;
inline constexpr size_t kSysProcessPriority = 180;
inline constexpr size_t kSysSystemPriority = 182;
inline constexpr size_t kSysClassLimits = 184;  // 10 x int16
inline constexpr size_t kSysDefaultSysid = 204;
inline constexpr size_t kSysApplid = 208;
inline constexpr size_t kSysFileManager = 219;   // 40 characters
inline constexpr size_t kSysStartupList = 300;   // server: up to 16 program names of 8
inline constexpr size_t kSysShutdownList = 428;  // server: up to 16 program names of 8
inline constexpr size_t kSysListLength = 16;
// server: int16, the runaway limit in seconds; 0 (a file defined before it) the default, -1 none.
inline constexpr size_t kSysRunaway = 556;

// "O" programs.
inline constexpr size_t kProgKind = 21;  // "M": not a program the statistics list
inline constexpr size_t kProgLoadClass = 22;
inline constexpr size_t kProgSysid = 53;
inline constexpr size_t kProgValue8 = 57;
inline constexpr size_t kProgValue4 = 223;
inline constexpr size_t kProgLibrary = 300;  // server: 64 characters
inline constexpr size_t kProgLibraryLength = 64;

// "P" transactions.
inline constexpr size_t kTranProgram = 21;
inline constexpr size_t kTranSysid = 63;
inline constexpr size_t kTranPriority = 76;
inline constexpr size_t kTranTaskClass = 78;

// "D" transient-data queues (the server's own).
inline constexpr size_t kTdTriggerLevel = 76;  // int16
inline constexpr size_t kTdTransaction = 80;   // 4 characters

}  // namespace host::orxctftb
