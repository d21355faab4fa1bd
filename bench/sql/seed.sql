-- Fills "dgs_sites" with :n sites shaped like a real fleet: ids scattered over 13 digits (the
-- harness's pgbench scripts derive the same ids from the same formula), "<city> <kind> <no>"
-- names where about one kind in thirty contains "lab", the three site types, a status mix that
-- is mostly ONBOARDED, and a tenth of the sites never updated. Deterministic for a given :n.
CREATE TABLE "dgs_sites" ("site_id" text,"site_display_name" text,"site_type" text,"created_at" timestamptz,"updated_at" timestamptz,"lm_status" text,PRIMARY KEY ("site_id"));

SELECT setseed(0.42);

INSERT INTO dgs_sites
SELECT (1000000000000 + (i * 2654435761) % 1000000000000)::text,
       city || ' ' || kind.name || ' ' || (1 + (i * 7) % 97),
       kind.type,
       created,
       CASE WHEN random() < 0.1 THEN NULL ELSE created + random() * interval '400 days' END,
       CASE WHEN s < 0.70 THEN 'ONBOARDED'
            WHEN s < 0.78 THEN 'ONBOARD_IN_PROGRESS'
            WHEN s < 0.82 THEN 'ONBOARD_FAILED'
            WHEN s < 0.92 THEN 'OFFBOARDED'
            WHEN s < 0.96 THEN 'OFFBOARD_IN_PROGRESS'
            ELSE 'OFFBOARD_FAILED' END
FROM (
  SELECT i,
         (ARRAY['Amsterdam','Athens','Austin','Bangalore','Barcelona','Berlin','Boston','Brussels',
                'Chicago','Copenhagen','Dallas','Denver','Dublin','Frankfurt','Helsinki',
                'Hong Kong','Houston','Istanbul','Lisbon','London','Madrid','Melbourne','Milan',
                'Montreal','Munich','Nairobi','Osaka','Oslo','Paris','Prague','Rome','Santiago',
                'Seattle','Seoul','Singapore','Stockholm','Sydney','Tokyo','Toronto','Vienna',
                'Warsaw','Zurich'])[1 + floor(random() * 42)::int] AS city,
         1 + floor(random() * 30)::int AS k,
         timestamptz '2022-01-01 00:00:00+00' + random() * interval '800 days' AS created,
         random() AS s
  FROM generate_series(0, :n - 1) AS i
) AS r
JOIN (VALUES
  (1, 'branch office', 'SITE'), (2, 'branch office', 'SITE'), (3, 'headquarters', 'SITE'),
  (4, 'datacenter', 'SITE'), (5, 'datacenter', 'SITE'), (6, 'campus', 'SITE'),
  (7, 'retail store', 'SITE'), (8, 'retail store', 'SITE'), (9, 'distribution center', 'SITE'),
  (10, 'edge site', 'SITE'), (11, 'edge site', 'SITE'), (12, 'factory', 'SITE'),
  (13, 'Lab', 'SITE'), (14, 'call center', 'SITE'), (15, 'clinic', 'SITE'),
  (16, 'depot', 'SITE'), (17, 'office', 'SITE'), (18, 'office', 'SITE'),
  (19, 'SDDC', 'SDDC'), (20, 'SDDC', 'SDDC'), (21, 'cloud SDDC', 'SDDC'),
  (22, 'DR SDDC', 'SDDC'), (23, 'test SDDC', 'SDDC'), (24, 'assembly line sensors', 'SENSORSITE'),
  (25, 'warehouse sensors', 'SENSORSITE'), (26, 'cold storage sensors', 'SENSORSITE'),
  (27, 'HVAC sensors', 'SENSORSITE'), (28, 'energy meters', 'SENSORSITE'),
  (29, 'water meters', 'SENSORSITE'), (30, 'gateway', 'SENSORSITE')
) AS kind(k, name, type) USING (k);

VACUUM ANALYZE dgs_sites;
