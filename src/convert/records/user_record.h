// UserRecord, 1536 bytes, in the layout before 1.12 A37 (old) and after (new),
// and the field moves that turn an old record into a new one.
#pragma once

#include "convert/records/field_moves.h"

namespace korvel::user_record {

inline constexpr int kSize = 1536;

// Both layouts: the user's identifier, by which last-read and scan files refer to users.
inline constexpr int kUserId = 0;

// Up to 1.12 A37. Runs not named here are read by no conversion.
namespace old_layout {
inline constexpr int kSize = 1536;
inline constexpr int kUserId = 0;      // uint32
inline constexpr int kBytes4 = 4;      // bytes[4]
inline constexpr int kText8 = 8;       // string[30]
inline constexpr int kText39 = 39;     // string[30]
inline constexpr int kPassword = 70;   // string[15]: the password as text
inline constexpr int kPasswordCapacity = 15;
inline constexpr int kText86 = 86;     // string[30]
inline constexpr int kText117 = 117;   // string[25]
inline constexpr int kText143 = 143;   // string[9]
inline constexpr int kText153 = 153;   // string[15]
inline constexpr int kText169 = 169;   // string[15]
inline constexpr int kBytes185 = 185;  // bytes[5]
inline constexpr int kText190 = 190;   // string[60]
inline constexpr int kTexts251 = 251;  // array[10] of string[60]
inline constexpr int kText861 = 861;   // string[30]
inline constexpr int kText892 = 892;   // string[20]
inline constexpr int kBytes913 = 913;  // bytes[10]
inline constexpr int kDate923 = 923;   // string[8]: "MM/DD/YY"
inline constexpr int kByte932 = 932;   // uint8
inline constexpr int kDate933 = 933;   // string[8]
inline constexpr int kText942 = 942;   // string[20]
inline constexpr int kText963 = 963;   // string[4]
inline constexpr int kBytes968 = 968;  // bytes[4]
inline constexpr int kText972 = 972;   // string[20]
inline constexpr int kText993 = 993;   // string[50]
inline constexpr int kTime1044 = 1044;  // uint32, DOS packed date and time
inline constexpr int kTime1048 = 1048;  // uint32, DOS packed date and time
inline constexpr int kBytes1052 = 1052;  // bytes[36]
inline constexpr int kBytes1090 = 1090;  // bytes[2]
inline constexpr int kBytes1100 = 1100;  // bytes[8]
inline constexpr int kBytes1108 = 1108;  // bytes[20]
inline constexpr int kBytes1128 = 1128;  // bytes[14]
inline constexpr int kByte1146 = 1146;   // uint8
inline constexpr int kByte1148 = 1148;   // uint8
inline constexpr int kBytes1149 = 1149;  // bytes[4]
}  // namespace old_layout

// From 1.12 A39 on. Every byte not named here is zero in a converted record.
namespace new_layout {
inline constexpr int kSize = 1536;
inline constexpr int kUserId = 0;         // uint32
inline constexpr int kBytes4 = 4;         // bytes[4]
inline constexpr int kPasswordHash = 8;   // the 101-byte salted hash of the password
inline constexpr int kPasswordHashSize = 101;
inline constexpr int kText8 = 109;        // string[30]
inline constexpr int kText39 = 140;       // string[30]
inline constexpr int kText86 = 171;       // string[30]
inline constexpr int kText117 = 202;      // string[25]
inline constexpr int kText143 = 228;      // string[9]
inline constexpr int kText153 = 238;      // string[15]
inline constexpr int kText169 = 254;      // string[15]
inline constexpr int kBytes185 = 270;     // bytes[5]
inline constexpr int kText190 = 275;      // string[60]
inline constexpr int kTexts251 = 336;     // array[10] of string[60]
inline constexpr int kText861 = 946;      // string[30]
inline constexpr int kText892 = 977;      // string[20]
inline constexpr int kBytes913 = 998;     // bytes[10]
inline constexpr int kDate923 = 1008;     // int32 day number, 0 for no valid date
inline constexpr int kByte932 = 1012;     // uint8
inline constexpr int kDate933 = 1013;     // int32 day number
inline constexpr int kText942 = 1017;     // string[20]
inline constexpr int kText963 = 1038;     // string[4]
inline constexpr int kBytes968 = 1043;    // bytes[4]
inline constexpr int kText972 = 1047;     // string[45]
inline constexpr int kText993 = 1093;     // string[80]
inline constexpr int kTime1044 = 1235;    // int32 seconds since 1970
inline constexpr int kTime1048 = 1239;    // int32 seconds since 1970
inline constexpr int kBytes1052 = 1243;   // bytes[36]
inline constexpr int kBytes1090 = 1279;   // bytes[2]
inline constexpr int kBytes1100 = 1281;   // bytes[8]
inline constexpr int kBytes1108 = 1289;   // bytes[20]
inline constexpr int kBytes1128 = 1388;   // bytes[14]
inline constexpr int kByte1146 = 1402;    // uint8
inline constexpr int kByte1148 = 1403;    // uint8
inline constexpr int kBytes1149 = 1404;   // bytes[4]
inline constexpr int kDword1408 = 1408;   // uint32
// string[15]: password text not yet turned into a PasswordHash; the password
// conversion hashes any text found here and clears the field.
inline constexpr int kPassword = 1412;
inline constexpr int kPasswordCapacity = 15;
}  // namespace new_layout

// Texts251 holds ten string[60] elements of 61 bytes each in both layouts.
inline constexpr int kTexts251Count = 10;
inline constexpr int kTexts251Stride = 61;
inline constexpr int OldTexts251(int i) { return old_layout::kTexts251 + kTexts251Stride * i; }
inline constexpr int NewTexts251(int i) { return new_layout::kTexts251 + kTexts251Stride * i; }

// Old record to new, one line per field of the new layout. The PasswordHash is
// computed by the conversion itself; Dword1408 and Password stay zero.
inline constexpr FieldMove kOldToNewMoves[] = {
    CopyBytes(old_layout::kUserId, new_layout::kUserId, 4),
    CopyBytes(old_layout::kBytes4, new_layout::kBytes4, 4),
    CopyText(old_layout::kText8, new_layout::kText8, 30),
    CopyText(old_layout::kText39, new_layout::kText39, 30),
    CopyText(old_layout::kText86, new_layout::kText86, 30),
    CopyText(old_layout::kText117, new_layout::kText117, 25),
    CopyText(old_layout::kText143, new_layout::kText143, 9),
    CopyText(old_layout::kText153, new_layout::kText153, 15),
    CopyText(old_layout::kText169, new_layout::kText169, 15),
    CopyBytes(old_layout::kBytes185, new_layout::kBytes185, 5),
    CopyText(old_layout::kText190, new_layout::kText190, 60),
    CopyText(OldTexts251(0), NewTexts251(0), 60),
    CopyText(OldTexts251(1), NewTexts251(1), 60),
    CopyText(OldTexts251(2), NewTexts251(2), 60),
    CopyText(OldTexts251(3), NewTexts251(3), 60),
    CopyText(OldTexts251(4), NewTexts251(4), 60),
    CopyText(OldTexts251(5), NewTexts251(5), 60),
    CopyText(OldTexts251(6), NewTexts251(6), 60),
    CopyText(OldTexts251(7), NewTexts251(7), 60),
    CopyText(OldTexts251(8), NewTexts251(8), 60),
    CopyText(OldTexts251(9), NewTexts251(9), 60),
    CopyText(old_layout::kText861, new_layout::kText861, 30),
    CopyText(old_layout::kText892, new_layout::kText892, 20),
    CopyBytes(old_layout::kBytes913, new_layout::kBytes913, 10),
    DateText(old_layout::kDate923, new_layout::kDate923, 8),
    CopyBytes(old_layout::kByte932, new_layout::kByte932, 1),
    DateText(old_layout::kDate933, new_layout::kDate933, 8),
    CopyText(old_layout::kText942, new_layout::kText942, 20),
    CopyText(old_layout::kText963, new_layout::kText963, 4),
    CopyBytes(old_layout::kBytes968, new_layout::kBytes968, 4),
    CopyText(old_layout::kText972, new_layout::kText972, 45),  // widened from 20
    CopyText(old_layout::kText993, new_layout::kText993, 80),  // widened from 50
    DosTime(old_layout::kTime1044, new_layout::kTime1044),
    DosTime(old_layout::kTime1048, new_layout::kTime1048),
    CopyBytes(old_layout::kBytes1052, new_layout::kBytes1052, 36),
    CopyBytes(old_layout::kBytes1090, new_layout::kBytes1090, 2),
    CopyBytes(old_layout::kBytes1100, new_layout::kBytes1100, 8),
    CopyBytes(old_layout::kBytes1108, new_layout::kBytes1108, 20),
    CopyBytes(old_layout::kBytes1128, new_layout::kBytes1128, 14),
    CopyBytes(old_layout::kByte1146, new_layout::kByte1146, 1),
    CopyBytes(old_layout::kByte1148, new_layout::kByte1148, 1),
    CopyBytes(old_layout::kBytes1149, new_layout::kBytes1149, 4),
};

}  // namespace korvel::user_record
