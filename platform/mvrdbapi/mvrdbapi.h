// The database library: everything a program needs in one include.
#ifndef MORV_PLATFORM_MVRDBAPI_MVRDBAPI_H
#define MORV_PLATFORM_MVRDBAPI_MVRDBAPI_H

#include "platform/mvrdbapi/config_db.h"
#include "platform/mvrdbapi/db_condition.h"
#include "platform/mvrdbapi/db_config.h"
#include "platform/mvrdbapi/db_connection.h"
#include "platform/mvrdbapi/db_connection_pool.h"
#include "platform/mvrdbapi/db_library.h"
#include "platform/mvrdbapi/db_schema.h"
#include "platform/mvrdbapi/db_value.h"
#include "platform/mvrdbapi/tmv_cluster.h"
#include "platform/mvrdbapi/tmv_config_stanza.h"
#include "platform/mvrdbapi/tmv_config_value.h"
#include "platform/mvrdbapi/tmv_registered_host.h"
#include "platform/mvrdbapi/tmv_schema_version.h"
#include "platform/mvrdbapi/tmvr_energy_coefficients.h"
#include "platform/mvrdbapi/tmvr_energy_policy_tag.h"
#include "platform/mvrdbapi/tx_object.h"

#endif  // MORV_PLATFORM_MVRDBAPI_MVRDBAPI_H
