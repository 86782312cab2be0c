-- Development schema of the PBX tables velmora relies on (tests and the demo only).
-- The real schema belongs to the PBX; velmora never creates or alters tables there. Only
-- the columns velmora reads or writes are here, with types like the PBX's.

CREATE TABLE IF NOT EXISTS t_pms_hmobile_room (
  action          VARCHAR(16)  NOT NULL DEFAULT '',
  hotel_id        VARCHAR(64)  NOT NULL DEFAULT '',
  extension_id    VARCHAR(32)  NOT NULL,
  extension_name  VARCHAR(128) NOT NULL DEFAULT '',
  guest_name      VARCHAR(128) NOT NULL DEFAULT '',
  guest_surname   VARCHAR(128) NOT NULL DEFAULT '',
  language        VARCHAR(32)  NOT NULL DEFAULT '',
  vip_level       VARCHAR(32)  NOT NULL DEFAULT '',
  arrival_date    VARCHAR(32)  NOT NULL DEFAULT '',
  departure_date  VARCHAR(32)  NOT NULL DEFAULT '',
  cos             VARCHAR(16)  NOT NULL DEFAULT '1',
  waiting_message TINYINT(1)   NOT NULL DEFAULT 0,
  dnd             TINYINT(1)   NOT NULL DEFAULT 0,
  smdr_status     VARCHAR(1)   NOT NULL DEFAULT '1',
  action_date     VARCHAR(32)  NOT NULL DEFAULT '',
  PRIMARY KEY (extension_id),
  KEY idx_room_hotel (hotel_id, smdr_status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_wake_up_call (
  hotel_id        VARCHAR(64)  NOT NULL DEFAULT '',
  exten           VARCHAR(32)  NOT NULL DEFAULT '',
  call_date_time  VARCHAR(32)  NOT NULL DEFAULT '',
  wake_action     VARCHAR(4)   NOT NULL DEFAULT '',
  wake_uid        VARCHAR(64)  NOT NULL DEFAULT '',
  wake_time       VARCHAR(32)  NOT NULL DEFAULT '',
  smdr_status     VARCHAR(1)   NOT NULL DEFAULT '0',
  action_date     VARCHAR(32)  NOT NULL DEFAULT '',
  KEY idx_wake_exten (exten, wake_uid),
  KEY idx_wake_hotel (hotel_id, exten, smdr_status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_pms_charge (
  hotel_id        VARCHAR(64)  NOT NULL DEFAULT '',
  extension_id    VARCHAR(32)  NOT NULL DEFAULT '',
  charge_type     VARCHAR(32)  NOT NULL DEFAULT '',
  charge_article  VARCHAR(64)  NOT NULL DEFAULT '',
  smdr_status     VARCHAR(1)   NOT NULL DEFAULT '0',
  action_date     VARCHAR(32)  NOT NULL DEFAULT '',
  KEY idx_charge_room (hotel_id, extension_id, smdr_status),
  KEY idx_charge_extension_id (extension_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_pms_room_status (
  hotel_id        VARCHAR(64)  NOT NULL DEFAULT '',
  extension_id    VARCHAR(32)  NOT NULL DEFAULT '',
  room_status     VARCHAR(32)  NOT NULL DEFAULT '',
  worker_maid_id  VARCHAR(32)  NOT NULL DEFAULT '',
  smdr_status     VARCHAR(1)   NOT NULL DEFAULT '0',
  action_date     VARCHAR(32)  NOT NULL DEFAULT '',
  KEY idx_status_room (hotel_id, extension_id, smdr_status),
  KEY idx_status_extension_id (extension_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_firewall_geoip (
  id              BIGINT       NOT NULL AUTO_INCREMENT,
  country_name    VARCHAR(128) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_dial_plan (
  id              INT          NOT NULL AUTO_INCREMENT,
  name            VARCHAR(64)  NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY uq_dial_plan_name (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_extension_digital (
  exten           VARCHAR(32)  NOT NULL,
  dial_plan_id    INT          NOT NULL DEFAULT 0,
  PRIMARY KEY (exten)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_call_log (
  id              BIGINT       NOT NULL AUTO_INCREMENT,
  call_src        VARCHAR(64)  NOT NULL DEFAULT '',
  call_dest_num   VARCHAR(64)  NOT NULL DEFAULT '',
  call_dest       VARCHAR(64)  NOT NULL DEFAULT '',
  call_type       VARCHAR(16)  NOT NULL DEFAULT '',
  start_time      VARCHAR(32)  NOT NULL DEFAULT '',
  trunk           VARCHAR(64)  NOT NULL DEFAULT '',
  duration        VARCHAR(16)  NOT NULL DEFAULT '0',
  bill_rate_id    VARCHAR(16)  NOT NULL DEFAULT '0',
  bill_cost       VARCHAR(32)  NOT NULL DEFAULT '0.0000',
  smdr_status     VARCHAR(1)   NOT NULL DEFAULT '0',
  PRIMARY KEY (id),
  KEY idx_call_src (call_src, smdr_status),
  KEY idx_call_dest_num (call_dest_num, smdr_status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS t_bill_rate (
  id              INT          NOT NULL AUTO_INCREMENT,
  bill_unit       VARCHAR(16)  NOT NULL DEFAULT '0',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
