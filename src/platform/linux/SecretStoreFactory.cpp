/*
 * Chooses the secret backend from config.vault. The Secret Service or the file vault under
 * dataFolder/vault is used when named; otherwise LibsecretStore::reachable decides, and the file
 * vault serves when no Secret Service is found.
 */
#include "core/Config.h"
#include "core/Files.h"
#include "platform/SecretStore.h"
#include "platform/linux/FileSecretStore.h"
#include "platform/linux/LibsecretStore.h"

namespace quillory {

std::shared_ptr<SecretStore> makeSecretStore(const Config& config, const Locations& locations) {
    const auto fileVault = [&] {
        return std::make_shared<FileSecretStore>(locations.dataFolder / "vault");
    };
    switch (config.vault) {
        case VaultBackend::secretService:
            return std::make_shared<LibsecretStore>();
        case VaultBackend::file:
            return fileVault();
        case VaultBackend::automatic:
            break;
    }
    if (LibsecretStore::reachable()) {
        return std::make_shared<LibsecretStore>();
    }
    return fileVault();
}

}  // namespace quillory
