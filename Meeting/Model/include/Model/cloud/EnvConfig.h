#pragma once
// The cloud back-end deployment the application works against, and its addresses.
//
// The selection is "CURRENT_ENV" in the configuration store. Each environment's host name is a
// setting: the variable CANTORADESK_HOST_<ENV> (DEVBETA, BETA, GRAYRELEASE, PRORELEASE), else the
// preference "host<Env>" ("hostDevBeta", ...), else the value chosen at build time. A host may carry a
// port ("127.0.0.1:8443"), which is how a local run reaches the cloud stand-in. The database file name
// is a setting the same way (CANTORADESK_DATABASE_<ENV>, preference "database<Env>"; a plain file
// name). Stateless; any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "Model/ModelExport.h"

enum class NvEnvironment : std::int32_t { DevBeta = 0, Beta = 1, GrayRelease = 2, ProRelease = 3 };

// The environment of a raw value; absent outside 0 to 3.
MEETINGMODEL_EXPORT std::optional<NvEnvironment> nvEnvironmentFromRaw(std::int64_t raw);
// "DevBeta", "Beta", "GrayRelease", "ProRelease".
MEETINGMODEL_EXPORT const char* nvEnvironmentName(NvEnvironment env);

class MEETINGMODEL_EXPORT EnvConfig {
public:
    // The selected environment, read from the configuration store on every call. A configuration that
    // is missing, unreadable or holds no valid selection selects the production environment (and the
    // reason is logged), so a broken installation never talks to a test deployment by surprise.
    static NvEnvironment currentEnvironment();
    static bool isCurrentEnvironment(NvEnvironment env);
    // Stores the selection; true when the store wrote it (it then takes effect at the next start).
    static bool setCurrentEnvironment(NvEnvironment env);

    static std::string getHostUrl();
    static std::string getWebUrl();
    static std::string getWebSocketUrl();
    static std::string getOTWebSocketUrl();
    static std::string getDataBaseName();
    static bool isBetaOrTest();

    // The settings of one environment.
    static std::string hostFor(NvEnvironment env);
    static std::string dataBaseNameFor(NvEnvironment env);
};
