#include "ui/common/AppActions.h"

AppActions &AppActions::shared()
{
    static AppActions *instance = new AppActions;
    return *instance;
}
