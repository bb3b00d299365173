// One way of telling the administrator: a webhook, a mail, a command. Each
// channel is one small type behind this interface; the dispatcher retries
// and counts, the notifier only makes one attempt.
#pragma once

#include <string>

#include "alert/Alert.h"
#include "alert/AlertSettings.h"
#include "foundation/Shareable.h"

namespace Kelm {

class Notifier : public Shareable {
public:
    ~Notifier() override = default;
    // "webhook", "email", "command": the channel's name in logs and metrics.
    virtual const char* GetChannel() const = 0;
    // One attempt; false with a short reason in error.
    virtual bool Send(const AlertBatch& batch, std::string& error) = 0;
};

// The notifiers of every channel the settings name, in the order webhook,
// email, command.
std::vector<SharedPtr<Notifier>> MakeNotifiers(const AlertSettings& settings);

}  // namespace Kelm
