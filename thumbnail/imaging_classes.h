// The imaging classes beside the thumbnail handler, in the same DLL: a
// decoder of the Windows Imaging Component for .kvd files, through which
// every program that reads pictures through it (Paint, the Photo Viewer,
// ...) opens them, and a property handler that gives Explorer a picture's
// size. setup registers both where it registers the thumbnail handler
// (setup/imaging_registration.h); the suite's WIC client uses the same
// names.
#pragma once

// The decoder's class. Its name sorts after those of the system's own
// decoders: where a system tries the decoders whose patterns match in the
// order of their classes (Wine does), the system's own formats keep their
// files (see the Windows ReadMe, packaging/ReadMe.txt).
inline constexpr char kKvdDecoderClass[] = "{FA3C9D1E-4B7F-4A62-8E15-2D9C6B0F7A43}";
// The container format a decoder names its files by.
inline constexpr char kKvdContainerFormat[] = "{D9A65E0E-D4EB-441E-8D62-8DBCF3E941F0}";
// The vendor of the decoder.
inline constexpr char kKvdVendor[] = "{67A7E189-82D9-46CB-A168-B0A8F77D47AB}";
// The property handler's class.
inline constexpr char kKvdPropertyHandlerClass[] = "{56BF7A21-1701-4564-8407-6EC7F9A84C94}";
// The category of the decoders.
inline constexpr char kWicDecoderCategory[] = "{7ED96837-96F0-4812-B211-F13C24117ED3}";
// The pixel format the decoder gives: GUID_WICPixelFormat24bppBGR.
inline constexpr char kWic24bppBgr[] = "{6FDDC324-4E03-4BFE-B185-3D77768DC90C}";
// The picture's largest size the decoder and the property handler take:
// the converter's (a side of 2^20, 2^28 pixels).
inline constexpr unsigned kKvdMaxSide = 1u << 20;
inline constexpr unsigned long long kKvdMaxPixels = 1ull << 28;
