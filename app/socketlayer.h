#ifndef SOCKETLAYER_H
#define SOCKETLAYER_H

// Starting the platform's socket layer. Windows needs Windows Sockets 2.2
// started before any socket is made; other platforms have nothing to start.
// Returns false when the layer cannot be used, and the window then builds no
// networking objects at all.
bool startSocketLayer();

// Makes every later startSocketLayer() fail (or succeed again), so that the
// "networking unavailable" path can be exercised where the platform itself
// always succeeds.
void setSocketLayerFailsForTesting(bool fails);

#endif
