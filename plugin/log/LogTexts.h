// The fixed texts of the scan log, as GBK (code page 936) bytes. They are
// spelled as escaped bytes so that what lands in the file depends neither on
// the compiler's source or execution character set nor on the system's code
// page. The English meaning stands beside each.
#pragma once

namespace logtext {

// "Tavi memory scan log", then an empty line (20 bytes).
inline constexpr char kTitle[] = "Tavi\xC4\xDA\xB4\xE6\xC9\xA8\xC3\xE8\xC8\xD5\xD6\xBE\r\n\r\n";
// 65 hyphens (67 bytes).
inline constexpr char kWideRule[] = "-----------------------------------------------------------------\r\n";
// "Scan start time YYYY/MM/DD hh:mm:ss".
inline constexpr char kStartTime[] =
    "\xC9\xA8\xC3\xE8\xBF\xAA\xCA\xBC\xCA\xB1\xBC\xE4 %4d/%02d/%02d %02d:%02d:%02d\r\n";
// 40 hyphens (42 bytes): closes the header and the entries.
inline constexpr char kRule[] = "----------------------------------------\r\n";
// "Scanning memory..." (two full-width ellipses), then an empty line (20 bytes).
inline constexpr char kScanning[] = "\xBF\xAA\xCA\xBC\xC9\xA8\xC3\xE8\xC4\xDA\xB4\xE6\xA1\xAD\xA1\xAD\r\n\r\n";

// "Virus name:" (full-width colon).
inline constexpr char kVirusName[] = "\xB2\xA1\xB6\xBE\xC3\xFB\xA3\xBA%s\r\n";
// "Image path:".
inline constexpr char kImagePath[] = "\xBE\xB5\xCF\xF1\xC2\xB7\xBE\xB6\xA3\xBA%s\r\n";
// "Result: cleaning failed<TAB>PID:", then an empty line.
inline constexpr char kCleanFailed[] =
    "\xB4\xA6\xC0\xED\xBD\xE1\xB9\xFB\xA3\xBA\xC7\xE5\xC0\xED\xCA\xA7\xB0\xDC\tPID\xA3\xBA%d\r\n\r\n";
// "Result: cleaned", then an empty line.
inline constexpr char kCleaned[] = "\xB4\xA6\xC0\xED\xBD\xE1\xB9\xFB\xA3\xBA\xC7\xE5\xC0\xED\xB3\xC9\xB9\xA6\r\n\r\n";

// "Result: memory only infected, process ended, file not infected, kept",
// then an empty line: the infected module's file, scanned on disk, was clean.
inline constexpr char kMemoryOnly[] =
    "\xB4\xA6\xC0\xED\xBD\xE1\xB9\xFB\xA3\xBA\xBD\xF6\xC4\xDA\xB4\xE6\xB8\xD0\xC8\xBE\xA3\xAC\xBD\xF8\xB3\xCC"
    "\xD2\xD1\xBD\xE1\xCA\xF8\xA3\xAC\xCE\xC4\xBC\xFE\xCE\xB4\xB8\xD0\xC8\xBE\xA3\xAC\xD2\xD1\xB1\xA3\xC1\xF4\r\n\r\n";

// An empty line, then "Processes scanned in all:<TAB>N (measure word)".
inline constexpr char kProcessesScanned[] =
    "\r\n\xD2\xBB\xB9\xB2\xC9\xA8\xC3\xE8\xBD\xF8\xB3\xCC\xA3\xBA\t%d \xB8\xF6\r\n";
// "Infected processes found:<TAB>N".
inline constexpr char kInfectedFound[] =
    "\xB7\xA2\xCF\xD6\xB1\xBB\xB8\xD0\xC8\xBE\xBD\xF8\xB3\xCC\xA3\xBA\t%d \xB8\xF6\r\n";
// "Infected processes cleaned:<TAB>N".
inline constexpr char kInfectedCleaned[] =
    "\xC7\xE5\xC0\xED\xB1\xBB\xB8\xD0\xC8\xBE\xBD\xF8\xB3\xCC\xA3\xBA\t%d \xB8\xF6\r\n";

// Stands in for a virus name or path that cannot be converted.
inline constexpr char kAbsent[] = "(null)";

}  // namespace logtext
