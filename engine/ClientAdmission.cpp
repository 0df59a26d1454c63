#include "engine/ClientAdmission.h"

bool ClientAdmission::admits(std::uint32_t) {
    return true;
}

void ClientAdmission::credentialsFailed(std::uint32_t) {
}
