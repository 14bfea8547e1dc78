/*
 * Calls each format and coder anchor once, so the linker keeps every unit whose globals register
 * one.
 */
#include "linkcodecs.h"

void LinkCodecsAndFormats() {
    Link7zFormat();
    LinkLzmaFormat();
    LinkLzma86Format();
    LinkSplitFormat();
    LinkXzFormat();
    LinkBcj2Codec();
    LinkBcjCodec();
    LinkBranchCodecs();
    LinkByteSwapCodecs();
    LinkCopyCodec();
    LinkDeltaCodec();
    LinkLzma2Codec();
    LinkLzmaCodec();
    LinkPpmdCodec();
}
