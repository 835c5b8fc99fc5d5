// The record conversions of "1.12 A37" and "1.12 A39" (users, file bases,
// message bases, servers, events, passwords), each as its description and its
// per-record converter. The run drives them through its file frames
// (RunRecordConversion, RunPasswordConversion); --verify DIR converts a kept
// original through the same converters and the same record loops in memory
// (ConvertRecordsInMemory, ConvertPasswordRecordsInMemory).
#pragma once

#include "convert/passwords.h"
#include "convert/record_conversion.h"

namespace korvel {

struct RecordStep {
  RecordConversion conversion;
  RecordConverter convert;
};

struct PasswordStep {
  RecordConversion conversion;
  PasswordConverter convert;
};

[[nodiscard]] RecordStep MsgBaseStep();
[[nodiscard]] RecordStep FileBaseStep();
// Each new record gets the default web root under `rootPath`, the system's RootPath.
[[nodiscard]] RecordStep ServerStep(const std::string& rootPath);
// Numbers the records from 1; each step counts from the start again.
[[nodiscard]] RecordStep EventStep();
// users.dat in the old layout to the new one, each password text hashed.
[[nodiscard]] PasswordStep UserStep();
// users.dat in the new layout, each password text still left hashed.
[[nodiscard]] PasswordStep PasswordHashingStep();

}  // namespace korvel
