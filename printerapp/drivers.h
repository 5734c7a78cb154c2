// The drivers, one per printer language the kor print servers take:
// PostScript, PCL, plain text, and "as sent". Each printer's
// document-format-supported is its own language (passed through), PDF
// (converted with Ghostscript), and for PostScript and PCL plain text
// (laid out as pages here) and the raster formats driverless clients send
// and JPEG and PNG, which the framework renders into the driver's raster
// callbacks.
#pragma once

#include <pappl/pappl.h>

// The drivers for papplMainloop and papplSystemSetPrinterDrivers.
extern pappl_pr_driver_t kor_drivers[];
extern const int kor_driver_count;

// The driver callback: fills a printer's capabilities for its driver.
bool kor_driver_callback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                         const char* device_id, pappl_pr_driver_data_t* data, ipp_t** attrs,
                         void* cbdata);

// Picks the driver for a device the printcap lists (the "Auto" choice):
// PostScript unless the entry's _type= names another language.
const char* kor_autoadd(const char* device_info, const char* device_uri, const char* device_id,
                        void* data);

// The format of a document sent as application/octet-stream, by its first
// bytes, where the framework's own typing does not know it: PCL and plain
// text. nullptr: not known here.
const char* kor_mime_type(const unsigned char* header, size_t size, void* data);

// Registers the PDF and text conversions with the system.
void add_kor_filters(pappl_system_t* system);
