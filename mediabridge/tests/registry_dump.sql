-- Every key below the two registration places with its values: path|name|type|hex(data).
WITH RECURSIVE p(id, path) AS (
    SELECT id, name FROM keys WHERE parent IS NULL
    UNION ALL
    SELECT k.id, p.path || '\' || k.name FROM keys k JOIN p ON k.parent = p.id)
SELECT p.path, coalesce(v.name, ''), coalesce(v.type, ''), coalesce(hex(v.data), '')
FROM p LEFT JOIN vals v ON v.key = p.id
WHERE p.path LIKE '%QsMediaBridge%' OR p.path LIKE '%8B4318A1%'
   OR p.path LIKE '%Windows Media Device Manager%'
ORDER BY p.path, v.name;
