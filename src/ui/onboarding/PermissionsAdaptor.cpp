#include "ui/onboarding/PermissionsAdaptor.h"

#include "desktop/Permissions.h"

#include <QPointer>

PermissionsAdaptor::PermissionsAdaptor(QObject *parent) : QObject(parent) {}

bool PermissionsAdaptor::micGranted() const
{
    return Permissions::micGranted();
}

bool PermissionsAdaptor::micDenied() const
{
    return Permissions::micDenied();
}

bool PermissionsAdaptor::screenGranted() const
{
    return Permissions::screenGranted();
}

void PermissionsAdaptor::requestMic()
{
    Permissions::requestMic([self = QPointer(this)](bool granted) {
        if (self)
            Q_EMIT self->micAnswered(granted);
    });
}

void PermissionsAdaptor::requestScreen()
{
    Permissions::requestScreen();
}

void PermissionsAdaptor::openScreenSettings()
{
    Permissions::openScreenSettings();
}

void PermissionsAdaptor::openMicSettings()
{
    Permissions::openMicSettings();
}

void PermissionsAdaptor::relaunch()
{
    Permissions::relaunch();
}
