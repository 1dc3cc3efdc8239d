/*
 * Carries one task's settings as plain values; a default-made task is disabled, with empty texts
 * and Mobilesize 0.
 */
#pragma once
#include <cstdint>
#include <string>

// One collection task read from a policy.
struct LogTaskConfig
{
    bool Enable = false;
    std::string FileName;
    std::string FilePath;
    std::string LogName;
    std::int32_t Mobilesize = 0;
    std::string RegistryLocation;
    std::string ReportDataTyPe;
    std::string SpliteStringRule;
    std::string Index;
    std::string Matchrule;
};
