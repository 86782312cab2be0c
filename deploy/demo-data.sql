-- Demo hotel for scripts/demo: twelve rooms of hotel H1, three dial plans, billing rates
-- and some unreported calls. Loaded after deploy/dev-schema.sql.

INSERT INTO t_dial_plan (id, name) VALUES (1, 'DialPlanHotel1'), (2, 'DialPlanHotel2'), (3, 'DialPlanHotel3');
INSERT INTO t_extension_digital (exten, dial_plan_id) VALUES ('1001', '1'), ('1002', '1'), ('1003', '1'), ('1004', '1'), ('1005', '1'), ('1006', '1'), ('1007', '1'), ('1008', '1'), ('1009', '1'), ('1010', '1'), ('1011', '1'), ('1012', '1');
INSERT INTO t_pms_hmobile_room (action, hotel_id, extension_id, extension_name, guest_name, guest_surname, language, vip_level, arrival_date, departure_date, cos, waiting_message, dnd, smdr_status, action_date) VALUES
  ('CHKO', 'H1', '1001', '1001', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1002', '1002', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1003', '1003', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1004', '1004', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1005', '1005', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1006', '1006', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1007', '1007', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1008', '1008', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1009', '1009', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1010', '1010', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1011', '1011', '', '', '', '', '', '', '1', 0, 0, '1', ''),
  ('CHKO', 'H1', '1012', '1012', '', '', '', '', '', '', '1', 0, 0, '1', '');
INSERT INTO t_bill_rate (id, bill_unit) VALUES (1, '60'), (2, '30');
INSERT INTO t_call_log (call_src, call_dest_num, call_dest, call_type, start_time, trunk, duration, bill_rate_id, bill_cost, smdr_status) VALUES
  ('1001', '00493012345678', '00493012345678', 'outgoing', '2026-12-14 09:12:03', 'trunk-sipgate', '184', '1', '0.4500', '0'),
  ('00441632960001', '1003', '1003', 'incoming', '2026-12-14 10:01:44', 'trunk-sipgate', '62', '0', '0.0000', '0'),
  ('1002', '1005', '1005', 'internal', '2026-12-14 11:30:10', '', '35', '0', '0.0000', '0'),
  ('1007', '0033140000000', '0033140000000', 'outgoing', '2026-12-14 18:45:00', 'trunk-sipgate', '611', '2', '2.1000', '0');
