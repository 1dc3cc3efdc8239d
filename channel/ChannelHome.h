#pragma once
#include <string>

// The channel's home: "<host directory>/tavrix", where the host directory is the directory
// this library was loaded from (it lies beside the host executable). Empty when the
// library's own file cannot be found.
std::string FindChannelHome();

// Creates the home and its "out" folder when missing. False (with the reason in `error`)
// when either cannot be made.
bool MakeChannelHome(const std::string& home, std::string& error);

// The files inside the home.
std::string PolicyFilePath(const std::string& home);
std::string ChannelLogPath(const std::string& home);
std::string RecordsPath(const std::string& home);
std::string StatesPath(const std::string& home);
// Copy of the envelope last delivered, for tools that show what is applied.
std::string DeliveredPolicyPath(const std::string& home);
