#pragma once
#include <memory>

#include "collect/RecordBuilder.h"

// The forms' own makers, for MakeRecordBuilder; each gives null when it cannot take the task.
std::unique_ptr<CRecordBuilder> MakeFieldRecordBuilder(const RecordTask& task);      // FieldRecordBuilder.cpp
std::unique_ptr<CRecordBuilder> MakeRunRecordBuilder(const RecordTask& task);        // RunRecordBuilder.cpp
std::unique_ptr<CRecordBuilder> MakeWholeLineRecordBuilder(const RecordTask& task);  // WholeLineRecordBuilder.cpp
