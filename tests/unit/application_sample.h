// The application file of one sample applicant, as the form must write it: the record the
// application tests fill (handle "Wex") and the collector's tests start from.
#pragma once

namespace unit {

inline constexpr const char* SampleApplicationFile =
    "Name:  John Smith \r\n"
    "Handle: Wex\r\n"
    "City: Ann Arbor\r\n"
    "State: MI\r\n"
    "Country: USA\r\n"
    "ZipCode: -2134\r\n"
    "Phone #: 555-0100\r\n"
    "Reference #1: Sys One\r\n"
    "Reference #2: \r\n"
    "Reference #3: Sys Three\r\n"
    "Board #1: The Board\r\n"
    "Board #2: B2\r\n"
    "Board #3; B3\r\n"
    "System Megs: 40000\r\n"
    "Phone Lines: 0\r\n"
    "Modem Speeds: 33600\r\n"
    "Mb/Week: -2147483648\r\n"
    "Hrs/Day: 24\r\n";

}  // namespace unit
