/*
 * Hands the shell its on-disk stores and loads or expires what they hold, with the default
 * locations filled in by open_default_visit_stores.
 */
#include "visit/visit_stores.hpp"

#include "phone/pairing_file.hpp"
#include "phone/phone_connect.hpp"
#include "visit/host_cache_copy.hpp"
#include "visit/wallet_writes.hpp"
#include "ui_text/failure_texts.hpp"

namespace orva::desktop {

void open_visit_stores(AppState& state, std::shared_ptr<SecretProtector> protector,
                       std::optional<std::filesystem::path> pairing_path, std::optional<Clutch> clutch) {
    state.phone.protector = std::move(protector);
    state.phone.pairing_path = std::move(pairing_path);
    state.eggs.clutch = std::move(clutch);
    // The phone comes first, because the local copy is kept only when a phone is remembered.
    load_remembered_phone(state);
    load_host_cache_at_start(state);
    expire_eggs(state);
}

void open_default_visit_stores(AppState& state) {
    std::optional<Clutch> clutch;
    if (auto folder = clutch_folder())
        clutch = *folder;
    else
        note_error(state, ShownText(UiText::problem_clutch_folder, {failure_value(folder.error())}));
    // Has to be set before open_visit_stores, which reads the copy from this path.
    state.local_copy.path = host_cache_path();
    open_visit_stores(state, std::make_shared<LinuxSecretProtector>(), pairing_file_path(), std::move(clutch));
}

}  // namespace orva::desktop
