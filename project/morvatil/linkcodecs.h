// Link anchors of the archive formats and coders. Each registers itself while
// the globals are constructed; calling the anchors only makes the linker keep
// the units that hold the registrations.
#pragma once

void Link7zFormat();
void LinkLzmaFormat();
void LinkLzma86Format();
void LinkSplitFormat();
void LinkXzFormat();
void LinkBcj2Codec();
void LinkBcjCodec();
void LinkBranchCodecs();
void LinkByteSwapCodecs();
void LinkCopyCodec();
void LinkDeltaCodec();
void LinkLzma2Codec();
void LinkLzmaCodec();
void LinkPpmdCodec();

void LinkCodecsAndFormats();
