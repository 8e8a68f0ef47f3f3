#pragma once

#include "ui/common/QmlWindow.h"

class BackendClient;

// "Show Answers on Your Phone": a new pairing link as a QR code and as text (PairingView.qml),
// asked for each time the window is shown. Made once by the delegate and reused. Main thread
// only; the client must outlive it.
class PairingWindow : public QmlWindow {
    Q_OBJECT

public:
    explicit PairingWindow(BackendClient &backend, QObject *parent = nullptr);
};
