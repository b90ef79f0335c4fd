#include "thub_factory.h"

#include "app_services.h"
#include "device_client.h"
#include "thub_app.h"

std::unique_ptr<IDeviceLink> THubShellFactory::CreateDeviceLink() {
    auto client = std::make_unique<CDeviceClient>(m_app.m_option);
    client->trace = [](std::u16string_view line) { ShellTrace(line); };
    return client;
}
