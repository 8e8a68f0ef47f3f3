#include "app/Permissions.h"
// stub: to be implemented
void Permissions::requestMicrophoneAccess(std::function<void(bool)> answer) { answer(false); }
