# The LZMA SDK, compiled from the 7zip source package that tools/bootstrap.sh
# unpacks into build/third_party/7zip. Nothing of it is committed.
#
# The static registration units of the archive formats and coders are not in
# this library: project/morvatil/codecs/ compiles each of them inside a unit of
# ours that also holds a link anchor, so that the linker keeps them.

set(LZMA_SDK_DIR "${PROJECT_SOURCE_DIR}/build/third_party/7zip" CACHE PATH "7zip source tree")
if(NOT EXISTS "${LZMA_SDK_DIR}/C/7zArcIn.c")
  message(FATAL_ERROR "LZMA SDK not found in ${LZMA_SDK_DIR}: run tools/bootstrap.sh")
endif()

set(_c ${LZMA_SDK_DIR}/C)
set(_cpp ${LZMA_SDK_DIR}/CPP)
set(_z ${LZMA_SDK_DIR}/CPP/7zip)

set(LZMA_SDK_C_SOURCES
  7zAlloc.c 7zArcIn.c 7zBuf.c 7zBuf2.c 7zCrc.c 7zCrcOpt.c 7zDec.c 7zFile.c 7zStream.c
  Alloc.c Bcj2.c Bcj2Enc.c Bra.c Bra86.c BraIA64.c CpuArch.c Delta.c
  LzFind.c LzFindMt.c LzFindOpt.c Lzma2Dec.c Lzma2DecMt.c Lzma2Enc.c
  Lzma86Dec.c Lzma86Enc.c LzmaDec.c LzmaEnc.c LzmaLib.c MtCoder.c MtDec.c
  Ppmd7.c Ppmd7Dec.c Ppmd7Enc.c Sha256.c Sha256Opt.c SwapBytes.c Threads.c
  Xz.c XzCrc64.c XzCrc64Opt.c XzDec.c XzEnc.c XzIn.c)
list(TRANSFORM LZMA_SDK_C_SOURCES PREPEND ${_c}/)

set(LZMA_SDK_CPP_SOURCES
  Common/CRC.cpp Common/CrcReg.cpp Common/IntToString.cpp Common/LzFindPrepare.cpp
  Common/MyString.cpp Common/MyVector.cpp Common/NewHandler.cpp Common/Sha256Prepare.cpp
  Common/StringConvert.cpp Common/StringToInt.cpp Common/UTFConvert.cpp Common/Wildcard.cpp
  Common/XzCrc64Init.cpp
  Windows/FileDir.cpp Windows/FileFind.cpp Windows/FileIO.cpp Windows/FileName.cpp
  Windows/PropVariant.cpp Windows/Synchronization.cpp Windows/System.cpp Windows/TimeUtils.cpp
  7zip/Common/CreateCoder.cpp 7zip/Common/CWrappers.cpp 7zip/Common/FileStreams.cpp
  7zip/Common/FilterCoder.cpp 7zip/Common/InBuffer.cpp 7zip/Common/InOutTempBuffer.cpp
  7zip/Common/LimitedStreams.cpp 7zip/Common/MethodId.cpp 7zip/Common/MethodProps.cpp
  7zip/Common/OutBuffer.cpp 7zip/Common/ProgressUtils.cpp 7zip/Common/PropId.cpp
  7zip/Common/StreamBinder.cpp 7zip/Common/StreamObjects.cpp 7zip/Common/StreamUtils.cpp
  7zip/Common/UniqBlocks.cpp 7zip/Common/VirtThread.cpp
  7zip/Archive/ArchiveExports.cpp
  7zip/Archive/Common/CoderMixer2.cpp 7zip/Archive/Common/DummyOutStream.cpp
  7zip/Archive/Common/HandlerOut.cpp 7zip/Archive/Common/InStreamWithCRC.cpp
  7zip/Archive/Common/ItemNameUtils.cpp 7zip/Archive/Common/MultiStream.cpp
  7zip/Archive/Common/OutStreamWithCRC.cpp 7zip/Archive/Common/ParseProperties.cpp
  7zip/Archive/7z/7zCompressionMode.cpp 7zip/Archive/7z/7zDecode.cpp
  7zip/Archive/7z/7zEncode.cpp 7zip/Archive/7z/7zExtract.cpp
  7zip/Archive/7z/7zFolderInStream.cpp 7zip/Archive/7z/7zHandler.cpp
  7zip/Archive/7z/7zHandlerOut.cpp 7zip/Archive/7z/7zHeader.cpp 7zip/Archive/7z/7zIn.cpp
  7zip/Archive/7z/7zOut.cpp 7zip/Archive/7z/7zProperties.cpp
  7zip/Archive/7z/7zSpecStream.cpp 7zip/Archive/7z/7zUpdate.cpp
  7zip/Compress/CodecExports.cpp 7zip/Compress/Bcj2Coder.cpp 7zip/Compress/BcjCoder.cpp
  7zip/Compress/BranchMisc.cpp 7zip/Compress/CopyCoder.cpp
  7zip/Compress/Lzma2Decoder.cpp 7zip/Compress/Lzma2Encoder.cpp
  7zip/Compress/LzmaDecoder.cpp 7zip/Compress/LzmaEncoder.cpp
  7zip/Compress/PpmdDecoder.cpp 7zip/Compress/PpmdEncoder.cpp
  7zip/Compress/XzDecoder.cpp 7zip/Compress/XzEncoder.cpp)
list(TRANSFORM LZMA_SDK_CPP_SOURCES PREPEND ${_cpp}/)

add_library(lzmasdk STATIC ${LZMA_SDK_C_SOURCES} ${LZMA_SDK_CPP_SOURCES})
# The SDK's sources are compiled as they come; their warnings are not ours.
target_compile_options(lzmasdk PRIVATE -w)
target_compile_definitions(lzmasdk
  PUBLIC Z7_NO_CRYPTO UNICODE _UNICODE
  PRIVATE Z7_PPMD_SUPPORT)
target_include_directories(lzmasdk SYSTEM PUBLIC ${_c} ${_cpp} ${_z}/Bundles/Format7zR)
target_link_libraries(lzmasdk PUBLIC oleaut32 uuid ole32)
set(LZMA_SDK_CPP_DIR ${_cpp})
