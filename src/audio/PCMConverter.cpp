#include "audio/PCMConverter.h"
// stub: to be implemented
struct PCMConverter::Private {};
int AudioFormat::bytesPerFrame() const { return 0; }
PCMConverter::PCMConverter() = default;
PCMConverter::~PCMConverter() = default;
std::optional<QByteArray> PCMConverter::convert(const AudioFormat &, const void *, quint32) { return std::nullopt; }
