#pragma once

#include <QByteArray>

// Protects plain bytes the way protected content files are made: the plain
// bytes packed into little-endian words plus one word holding the plain
// length, encrypted as one block with XXTEA as Wheeler and Needham published
// it. Written apart from the host's decoder (one loop with a wrapping
// neighbour index) so that the two do not share a mistake. key must be
// exactly 16 bytes.
QByteArray xxteaProtect(const QByteArray &plain, const QByteArray &key);
