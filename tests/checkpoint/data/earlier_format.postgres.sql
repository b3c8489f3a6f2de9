--
-- PostgreSQL database dump
--

\restrict ZKLZXKUJh9IVET7KTENn3dTvAAdh3DnLgVkvFsCZM0HYY1E1dSouxPrPKP0bYdX

-- Dumped from database version 15.18 (Debian 15.18-0+deb12u1)
-- Dumped by pg_dump version 15.18 (Debian 15.18-0+deb12u1)

SET statement_timeout = 0;
SET lock_timeout = 0;
SET idle_in_transaction_session_timeout = 0;
SET client_encoding = 'UTF8';
SET standard_conforming_strings = on;
SELECT pg_catalog.set_config('search_path', '', false);
SET check_function_bodies = false;
SET xmloption = content;
SET client_min_messages = warning;
SET row_security = off;

--
-- Name: tovaline_key(text); Type: FUNCTION; Schema: public; Owner: -
--

CREATE FUNCTION public.tovaline_key(value text) RETURNS bytea
    LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE
    AS $$SELECT pg_catalog.sha256(pg_catalog.decode(pg_catalog.replace(value, E'\\', E'\\\\'), 'escape'))$$;


SET default_tablespace = '';

SET default_table_access_method = heap;

--
-- Name: tovaline_checkpoint_blobs; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.tovaline_checkpoint_blobs (
    thread_id text NOT NULL,
    checkpoint_ns text DEFAULT ''::text NOT NULL,
    channel text NOT NULL,
    version text NOT NULL,
    type text NOT NULL,
    blob json
);


--
-- Name: tovaline_checkpoint_migrations; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.tovaline_checkpoint_migrations (
    v integer NOT NULL
);


--
-- Name: tovaline_checkpoint_writes; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.tovaline_checkpoint_writes (
    thread_id text NOT NULL,
    checkpoint_ns text DEFAULT ''::text NOT NULL,
    checkpoint_id text NOT NULL,
    task_id text NOT NULL,
    idx bigint NOT NULL,
    task_path text DEFAULT ''::text NOT NULL,
    type text NOT NULL,
    blob json NOT NULL
);


--
-- Name: tovaline_checkpoints; Type: TABLE; Schema: public; Owner: -
--

CREATE TABLE public.tovaline_checkpoints (
    thread_id text NOT NULL,
    checkpoint_ns text DEFAULT ''::text NOT NULL,
    checkpoint_id text NOT NULL,
    parent_checkpoint_id text,
    seq bigint NOT NULL,
    checkpoint json NOT NULL,
    metadata json DEFAULT '{}'::json NOT NULL
);


--
-- Name: tovaline_checkpoints_seq_seq; Type: SEQUENCE; Schema: public; Owner: -
--

ALTER TABLE public.tovaline_checkpoints ALTER COLUMN seq ADD GENERATED ALWAYS AS IDENTITY (
    SEQUENCE NAME public.tovaline_checkpoints_seq_seq
    START WITH 1
    INCREMENT BY 1
    NO MINVALUE
    NO MAXVALUE
    CACHE 1
);


--
-- Data for Name: tovaline_checkpoint_blobs; Type: TABLE DATA; Schema: public; Owner: -
--

COPY public.tovaline_checkpoint_blobs (thread_id, checkpoint_ns, channel, version, type, blob) FROM stdin;
earlier		trail	sha256:b5729fb0e3ca12e7a61ff6857b99d98e8d53174b4ab29de426c2deaeeb60bfa7	json	["user-1"]
earlier		trail	sha256:8244c079144be164f57b7b4a518ec7948ddbeade0a3f8db9ccdada70232dcb83	json	["user-1","a"]
earlier		trail	sha256:3b0348c8d6a8df317b5bbca33d5f2ef78d3ff6cf88688082030c11cb935ced6d	json	["user-1","a","b"]
earlier		trail	sha256:3c8127dfedd2f46b23f9d476f094acb184263021990a7cb16b337dfc0419572d	json	["user-1","a","b","c"]
earlier		trail	sha256:25b0543e12c466e892cd0caa90f827fc0454e8252a11e00220ceb42d937cd0c5	json	["user-1","a","b","c","user-2"]
earlier		trail	sha256:bda639ad3b210a8bdad1808a07f6e351428ae1252310fbc84c70e5f4ac506e45	json	["user-1","a","b","c","user-2","a"]
earlier		trail	sha256:302ff35b2213a7f41cb8f53aceb00d8adcfe6c24a759d1c949b143ff145ddb36	json	["user-1","a","b","c","user-2","a","b"]
earlier		trail	sha256:8418af10240638a72e26bf96c4875498d6cf193ae2aab006f10f3f467dfa8abf	json	["user-1","a","b","c","user-2","a","b","c"]
earlier		trail	sha256:29cb49256e9a7500009ab7e6f8fe7e8eeb8cda31519dfbca53b8cfcccc1c31f2	json	["user-1","a","b","c","user-2","a","b","c","user-3"]
earlier		trail	sha256:75fa876195bb9b52c47e13b02a614b35d7cad8596803ac469bf8d15c30f8c5fd	json	["user-1","a","b","c","user-2","a","b","c","user-3","a"]
earlier		trail	sha256:1d199c68f4c2e24254cf69ba7dc0bce4d20c58e6018c3b5d89d182fc40282f37	json	["user-1","a","b","c","user-2","a","b","c","user-3","a","b"]
earlier		trail	sha256:348343853e1b44e44833c73ca3bcf42e60b9007b583713cc31414062c845c6a5	json	["user-1","a","b","c","user-2","a","b","c","user-3","a","b","c"]
\.


--
-- Data for Name: tovaline_checkpoint_migrations; Type: TABLE DATA; Schema: public; Owner: -
--

COPY public.tovaline_checkpoint_migrations (v) FROM stdin;
1
2
\.


--
-- Data for Name: tovaline_checkpoint_writes; Type: TABLE DATA; Schema: public; Owner: -
--

COPY public.tovaline_checkpoint_writes (thread_id, checkpoint_ns, checkpoint_id, task_id, idx, task_path, type, blob) FROM stdin;
\.


--
-- Data for Name: tovaline_checkpoints; Type: TABLE DATA; Schema: public; Owner: -
--

COPY public.tovaline_checkpoints (thread_id, checkpoint_ns, checkpoint_id, parent_checkpoint_id, seq, checkpoint, metadata) FROM stdin;
earlier		01a27d49-95be-7f65-a32a-d0e88dacc181	\N	1	{"channel_blobs":[["trail","sha256:b5729fb0e3ca12e7a61ff6857b99d98e8d53174b4ab29de426c2deaeeb60bfa7"]],"channel_versions":{"trail":1},"current_node":"__start__","next_nodes":["a"],"interrupt_phase":0,"barrier_state":{},"step":-1,"timestamp":1797398304190,"schema_version":4}	{"source":"input","global_version":1}
earlier		01a27d49-95cd-7fed-8676-387dd9e22618	01a27d49-95be-7f65-a32a-d0e88dacc181	2	{"channel_blobs":[["trail","sha256:8244c079144be164f57b7b4a518ec7948ddbeade0a3f8db9ccdada70232dcb83"]],"channel_versions":{"trail":2},"current_node":"a","next_nodes":["b"],"interrupt_phase":1,"barrier_state":{},"step":0,"timestamp":1797398304205,"schema_version":4}	{"source":"loop","global_version":2}
earlier		01a27d49-95ce-72d6-b21e-376239ba946f	01a27d49-95cd-7fed-8676-387dd9e22618	3	{"channel_blobs":[["trail","sha256:3b0348c8d6a8df317b5bbca33d5f2ef78d3ff6cf88688082030c11cb935ced6d"]],"channel_versions":{"trail":3},"current_node":"b","next_nodes":["c"],"interrupt_phase":1,"barrier_state":{},"step":1,"timestamp":1797398304206,"schema_version":4}	{"source":"loop","global_version":3}
earlier		01a27d49-95ce-7dfc-8e91-f22df8bd567d	01a27d49-95ce-72d6-b21e-376239ba946f	4	{"channel_blobs":[["trail","sha256:3c8127dfedd2f46b23f9d476f094acb184263021990a7cb16b337dfc0419572d"]],"channel_versions":{"trail":4},"current_node":"c","next_nodes":[],"interrupt_phase":2,"barrier_state":{},"step":2,"timestamp":1797398304206,"schema_version":4}	{"source":"loop","global_version":4}
earlier		01a27d49-95d0-7cac-9b9b-e5c61681c9be	01a27d49-95ce-7dfc-8e91-f22df8bd567d	5	{"channel_blobs":[["trail","sha256:25b0543e12c466e892cd0caa90f827fc0454e8252a11e00220ceb42d937cd0c5"]],"channel_versions":{"trail":5},"current_node":"__start__","next_nodes":["a"],"interrupt_phase":0,"barrier_state":{},"step":2,"timestamp":1797398304208,"schema_version":4}	{"source":"input","global_version":5}
earlier		01a27d49-95d1-712f-9089-eac2011fd2db	01a27d49-95d0-7cac-9b9b-e5c61681c9be	6	{"channel_blobs":[["trail","sha256:bda639ad3b210a8bdad1808a07f6e351428ae1252310fbc84c70e5f4ac506e45"]],"channel_versions":{"trail":6},"current_node":"a","next_nodes":["b"],"interrupt_phase":1,"barrier_state":{},"step":3,"timestamp":1797398304209,"schema_version":4}	{"source":"loop","global_version":6}
earlier		01a27d49-95d1-7e94-a06c-9714173daee4	01a27d49-95d1-712f-9089-eac2011fd2db	7	{"channel_blobs":[["trail","sha256:302ff35b2213a7f41cb8f53aceb00d8adcfe6c24a759d1c949b143ff145ddb36"]],"channel_versions":{"trail":7},"current_node":"b","next_nodes":["c"],"interrupt_phase":1,"barrier_state":{},"step":4,"timestamp":1797398304209,"schema_version":4}	{"source":"loop","global_version":7}
earlier		01a27d49-95d1-7bca-bb6d-6e9e283b0e96	01a27d49-95d1-7e94-a06c-9714173daee4	8	{"channel_blobs":[["trail","sha256:8418af10240638a72e26bf96c4875498d6cf193ae2aab006f10f3f467dfa8abf"]],"channel_versions":{"trail":8},"current_node":"c","next_nodes":[],"interrupt_phase":2,"barrier_state":{},"step":5,"timestamp":1797398304209,"schema_version":4}	{"source":"loop","global_version":8}
earlier		01a27d49-95d2-79d9-a52d-2f0d24b5b9e1	01a27d49-95d1-7bca-bb6d-6e9e283b0e96	9	{"channel_blobs":[["trail","sha256:29cb49256e9a7500009ab7e6f8fe7e8eeb8cda31519dfbca53b8cfcccc1c31f2"]],"channel_versions":{"trail":9},"current_node":"__start__","next_nodes":["a"],"interrupt_phase":0,"barrier_state":{},"step":5,"timestamp":1797398304210,"schema_version":4}	{"source":"input","global_version":9}
earlier		01a27d49-95d2-7225-9b2b-30db61594218	01a27d49-95d2-79d9-a52d-2f0d24b5b9e1	10	{"channel_blobs":[["trail","sha256:75fa876195bb9b52c47e13b02a614b35d7cad8596803ac469bf8d15c30f8c5fd"]],"channel_versions":{"trail":10},"current_node":"a","next_nodes":["b"],"interrupt_phase":1,"barrier_state":{},"step":6,"timestamp":1797398304210,"schema_version":4}	{"source":"loop","global_version":10}
earlier		01a27d49-95d3-71c6-b474-99d34958ceb8	01a27d49-95d2-7225-9b2b-30db61594218	11	{"channel_blobs":[["trail","sha256:1d199c68f4c2e24254cf69ba7dc0bce4d20c58e6018c3b5d89d182fc40282f37"]],"channel_versions":{"trail":11},"current_node":"b","next_nodes":["c"],"interrupt_phase":1,"barrier_state":{},"step":7,"timestamp":1797398304211,"schema_version":4}	{"source":"loop","global_version":11}
earlier		01a27d49-95d3-7e03-8f0d-303f58d1227a	01a27d49-95d3-71c6-b474-99d34958ceb8	12	{"channel_blobs":[["trail","sha256:348343853e1b44e44833c73ca3bcf42e60b9007b583713cc31414062c845c6a5"]],"channel_versions":{"trail":12},"current_node":"c","next_nodes":[],"interrupt_phase":2,"barrier_state":{},"step":8,"timestamp":1797398304211,"schema_version":4}	{"source":"loop","global_version":12}
\.


--
-- Name: tovaline_checkpoints_seq_seq; Type: SEQUENCE SET; Schema: public; Owner: -
--

SELECT pg_catalog.setval('public.tovaline_checkpoints_seq_seq', 12, true);


--
-- Name: tovaline_checkpoint_migrations tovaline_checkpoint_migrations_pkey; Type: CONSTRAINT; Schema: public; Owner: -
--

ALTER TABLE ONLY public.tovaline_checkpoint_migrations
    ADD CONSTRAINT tovaline_checkpoint_migrations_pkey PRIMARY KEY (v);


--
-- Name: tovaline_checkpoint_blobs_key_idx; Type: INDEX; Schema: public; Owner: -
--

CREATE UNIQUE INDEX tovaline_checkpoint_blobs_key_idx ON public.tovaline_checkpoint_blobs USING btree (public.tovaline_key(thread_id), public.tovaline_key(checkpoint_ns), public.tovaline_key(channel), version);


--
-- Name: tovaline_checkpoint_writes_key_idx; Type: INDEX; Schema: public; Owner: -
--

CREATE UNIQUE INDEX tovaline_checkpoint_writes_key_idx ON public.tovaline_checkpoint_writes USING btree (public.tovaline_key(thread_id), public.tovaline_key(checkpoint_ns), public.tovaline_key(checkpoint_id), public.tovaline_key(task_id), idx);


--
-- Name: tovaline_checkpoints_id_idx; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX tovaline_checkpoints_id_idx ON public.tovaline_checkpoints USING btree (public.tovaline_key(checkpoint_id));


--
-- Name: tovaline_checkpoints_key_idx; Type: INDEX; Schema: public; Owner: -
--

CREATE UNIQUE INDEX tovaline_checkpoints_key_idx ON public.tovaline_checkpoints USING btree (public.tovaline_key(thread_id), public.tovaline_key(checkpoint_ns), public.tovaline_key(checkpoint_id));


--
-- Name: tovaline_checkpoints_thread_seq_idx; Type: INDEX; Schema: public; Owner: -
--

CREATE INDEX tovaline_checkpoints_thread_seq_idx ON public.tovaline_checkpoints USING btree (public.tovaline_key(thread_id), public.tovaline_key(checkpoint_ns), seq);


--
-- PostgreSQL database dump complete
--

\unrestrict ZKLZXKUJh9IVET7KTENn3dTvAAdh3DnLgVkvFsCZM0HYY1E1dSouxPrPKP0bYdX

